// Secure calls over real sockets and real TLS: Palaver copies with keys of their own, peers
// that know only the old rules, and a relay in the middle that keeps and changes bytes.
#include "call/LoginGuard.h"
#include "call/Switchboard.h"
#include "chat/CallTexts.h"
#include "protocol/NetCodec.h"
#include "settings/Settings.h"
#include "support/Relay.h"
#include "support/ScriptedPeer.h"

#include <QSignalSpy>
#include <QSslSocket>
#include <QTcpServer>
#include <QTemporaryDir>
#include <QtTest>

#include <memory>

namespace {

// One running copy: its switchboard listening, its identity and keys in a folder of its own.
struct Copy {
    QTemporaryDir dir;
    Switchboard board;
    QList<Call*> arrived;
    QStringList reports;
    int port = 0;

    explicit Copy(bool secure = true) {
        QObject::connect(&board, &Switchboard::CallArrived, &board,
                         [this](Call* c) { arrived << c; });
        QObject::connect(&board, &Switchboard::SecurityTrouble, &board,
                         [this](const KeyTrouble& r) { reports << chat::KeyTroubleText(r); });
        if (secure) {
            board.EnableSecurity(dir.filePath("identity.pem"), dir.filePath("keys.json"));
        }
        QTcpServer probe;
        probe.listen(QHostAddress::Any, 0);
        port = probe.serverPort();
        probe.close();
        board.StartServer(0, port);
    }
};

// A caller's call and everything it said and heard.
struct Dialled {
    QObject context; // the listening ends with this record; the call may live on
    Call* call = nullptr;
    QStringList log;
    QStringList heard;
    bool ended = false;
};

std::unique_ptr<Dialled> Dial(Copy& from, int port, const QByteArray& expectedKey = {}) {
    auto d = std::make_unique<Dialled>();
    d->call = from.board.NewCall();
    Dialled* p = d.get();
    QObject::connect(d->call, &Call::Reported, &p->context, [p](const CallReport& r) {
        p->log << (r.kind == CallReport::NotEncrypted ? QStringLiteral("not encrypted")
                                                      : chat::CallText(r).text);
    });
    QObject::connect(d->call, &Call::ChatLine, &p->context,
                     [p](const QString&, const QString& t) { p->heard << t; });
    for (auto signal : {&Call::Dropped, &Call::GaveUp}) {
        QObject::connect(d->call, signal, &p->context, [p] { p->ended = true; });
    }
    QObject::connect(d->call, &Call::Lost, &p->context, [p] { p->ended = true; });
    d->call->Place(QStringLiteral("127.0.0.1"), port, expectedKey);
    return d;
}

// What a peer received with the answering side's offer left out.
QByteArray WithoutOffer(ScriptedPeer& peer) {
    peer.seeOffers = true;
    QByteArray out;
    for (const WireMessage& m : peer.Messages()) {
        if (!m.body.startsWith("CAPS")) {
            out += m.raw;
        }
    }
    return out;
}

} // namespace

class TestSecure : public QObject {
    Q_OBJECT

    static void Layers(bool two) {
        ResetSettings();
        Settings.Nickname = QStringLiteral("Ann");
        if (two) {
            Settings.Passwords[1] = QStringLiteral("first");
            Settings.Passwords[2] = QStringLiteral("second");
        }
    }
    static QList<QByteArray> PeerLayers(bool two) {
        return two ? QList<QByteArray>{"first", "second", "", "", ""}
                   : QList<QByteArray>{"", "", "", "", ""};
    }

    // An old answerer's script run against a caller: what it received.
    static QByteArray OldAnswerer(Copy& caller, bool two, bool* ok) {
        ScriptedPeer peer;
        peer.passwords = PeerLayers(two);
        const int port = peer.Listen();
        auto d = Dial(caller, port);
        *ok = peer.WaitForCall();
        peer.Send(peer.Build(CmdLogin, "AUTH"));
        *ok = *ok && peer.WaitForMessages(1);
        peer.Send(peer.Build(CmdLogin, "ACPTOld"));
        *ok = *ok && QTest::qWaitFor([&] { return d->call->LoginFlag() == 1; });
        *ok = *ok && !d->call->Secure() && d->call->SendLine("to old") == Call::SendResult::Sent;
        *ok = *ok && peer.WaitForMessages(2) && peer.ChatBodies() == QStringList{"to old"};
        peer.Send(peer.Build(CmdText, "from old"));
        *ok = *ok && QTest::qWaitFor([&] { return d->heard == QStringList{"from old"}; });
        return WithoutOffer(peer);
    }
    // An old caller's script run against an answerer: what it received.
    static QByteArray OldCaller(Copy& answerer, bool two, bool* ok) {
        ScriptedPeer peer;
        peer.passwords = PeerLayers(two);
        *ok = peer.ConnectTo(answerer.port) && peer.LogIn("", "Old") &&
              QTest::qWaitFor([&] { return !answerer.arrived.isEmpty(); });
        Call* call = *ok ? answerer.arrived.last() : nullptr;
        *ok = *ok && !call->Secure() && call->SendLine("to old") == Call::SendResult::Sent &&
              QTest::qWaitFor([&] { return peer.ChatBodies() == QStringList{"to old"}; });
        QSignalSpy heard(call, &Call::ChatLine);
        peer.Send(peer.Build(CmdText, "from old"));
        *ok = *ok && heard.wait() && heard[0][1].toString() == QStringLiteral("from old");
        return WithoutOffer(peer);
    }

private slots:
    void whoTalksToWhom_data();
    void whoTalksToWhom();
    void manInTheMiddle_data();
    void manInTheMiddle();
    void pins();
    void identityFile_data();
    void identityFile();
    void onlySecure();
    void badInput_data();
    void badInput();
    void strangersLeaveNoTrace();
    void keyStore_data();
    void keyStore();
    void beforeThePassword_data();
    void beforeThePassword();
};

void TestSecure::badInput_data() {
    // A scripted peer plays the other side: "A" sends as an answerer to a Palaver caller,
    // "C" as a caller to a Palaver answerer; "|" waits for one more message, "#" sends garbage.
    QTest::addColumn<QStringList>("script");
    QTest::addColumn<QString>("outcome"); // "plain": logged in, not secure; "closed"
    QTest::addRow("request too long") << QStringList{"C", "WANT UTF8 TLS AAAA", "PASS"} << "plain";
    QTest::addRow("request twice") << QStringList{"C", "WANT UTF8 TLS+WANT UTF8 TLS"} << "closed";
    QTest::addRow("request after login")
        << QStringList{"C", "PASS", "|", "WANT UTF8 TLS", "PASS"} << "plain";
    QTest::addRow("garbage in place of TLS")
        << QStringList{"C", "WANT UTF8 TLS", "|", "#"} << "closed";
    QTest::addRow("offer too long")
        << QStringList{"A", "CAPS UTF8 TLS AAAA+AUTH", "|", "ACPT"} << "plain";
    QTest::addRow("offer twice") << QStringList{"A", "CAPS UTF8 TLS+CAPS UTF8 TLS+AUTH", "|", "#"}
                                 << "closed";
    QTest::addRow("offer after login")
        << QStringList{"A", "AUTH", "|", "ACPT", "CAPS UTF8 TLS+AUTH"} << "plain";
}

void TestSecure::badInput() {
    QFETCH(QStringList, script);
    QFETCH(QString, outcome);
    Layers(false);
    Copy copy;
    ScriptedPeer peer;
    peer.seeOffers = true;
    std::unique_ptr<Dialled> d;
    if (script.takeFirst() == "A") {
        d = Dial(copy, peer.Listen());
        QVERIFY(peer.WaitForCall());
    } else {
        QVERIFY(peer.ConnectTo(copy.port) && peer.WaitForMessages(2));
    }
    for (const QString& step : script) {
        if (step == "|") {
            QVERIFY(peer.WaitForMessages(int(peer.Messages().size()) + 1));
        } else if (step == "#") {
            peer.Send(QByteArray(300, '\x17'));
        } else {
            QByteArray bytes;
            for (const QString& body : step.split('+')) {
                bytes += peer.Build(CmdLogin,
                                    body == "PASS" ? QByteArray("PASS\0Bob", 8) : body.toLatin1());
            }
            peer.Send(bytes);
        }
    }
    Call* call = d ? d->call : nullptr;
    if (outcome == "closed") {
        QVERIFY(peer.WaitForDisconnect());
        QVERIFY(copy.arrived.isEmpty() && (!call || call->LoginFlag() == 0));
        return;
    }
    QTRY_VERIFY(call ? call->LoginFlag() == 1 : !copy.arrived.isEmpty());
    call = call ? call : copy.arrived.first();
    QVERIFY(!call->Secure());
    for (const WireMessage& m : peer.Messages()) {
        QVERIFY2(m.body != CallSession::kGoAhead && m.body != CallSession::kSecureRequest,
                 m.body.constData());
    }
    QCOMPARE(call->SendLine("still here"), Call::SendResult::Sent);
}

void TestSecure::whoTalksToWhom_data() {
    QTest::addColumn<QString>("who");
    QTest::addColumn<bool>("twoLayers");
    for (const bool two : {false, true}) {
        const char* layers = two ? ", two password layers" : "";
        QTest::addRow("Palaver with Palaver%s", layers) << "both" << two;
        QTest::addRow("Palaver caller, old answerer%s", layers) << "old answerer" << two;
        QTest::addRow("old caller, Palaver answerer%s", layers) << "old caller" << two;
    }
}

void TestSecure::whoTalksToWhom() {
    QFETCH(QString, who);
    QFETCH(bool, twoLayers);
    Layers(twoLayers);
    if (who == "both") {
        Copy answerer;
        Copy caller;
        auto d = Dial(caller, answerer.port);
        QTRY_VERIFY(d->call->LoginFlag() == 1 && !answerer.arrived.isEmpty());
        Call* other = answerer.arrived.first();
        QVERIFY(d->call->Secure() && other->Secure());
        QCOMPARE(d->call->TlsDescription().left(7), QStringLiteral("TLSv1.3"));
        // Both ends see the same safety number, made of both keys.
        QCOMPARE(d->call->SafetyNumber(), other->SafetyNumber());
        QCOMPARE(d->call->SafetyNumber().size(), 12 * 5 + 11);
        QCOMPARE(other->Nickname(), QStringLiteral("Ann"));
        QSignalSpy acked(d->call, &Call::AckMatched);
        QSignalSpy heard(other, &Call::ChatLine);
        QCOMPARE(d->call->SendLine("über ☃"), Call::SendResult::Sent);
        QVERIFY(heard.wait());
        QCOMPARE(heard[0][1].toString(), QStringLiteral("über ☃"));
        QTRY_COMPARE(acked.size(), 1);
        other->SendLine("back");
        QTRY_COMPARE(d->heard, QStringList{"back"});
        return;
    }
    // An old peer gets exactly the bytes a copy without secure calls sends it.
    bool ok = false;
    bool plainOk = false;
    QByteArray secureBytes;
    QByteArray plainBytes;
    if (who == "old answerer") {
        Copy secure;
        secureBytes = OldAnswerer(secure, twoLayers, &ok);
        Layers(twoLayers);
        Copy plain(false);
        plainBytes = OldAnswerer(plain, twoLayers, &plainOk);
    } else {
        Copy secure;
        secureBytes = OldCaller(secure, twoLayers, &ok);
        Layers(twoLayers);
        Copy plain(false);
        plainBytes = OldCaller(plain, twoLayers, &plainOk);
    }
    QVERIFY(ok && plainOk);
    QVERIFY(!secureBytes.isEmpty());
    QCOMPARE(secureBytes, plainBytes);
}

void TestSecure::manInTheMiddle_data() {
    QTest::addColumn<int>("attack");
    QTest::addColumn<bool>("pinned");
    QTest::addColumn<bool>("loggedIn"); // the caller got through
    QTest::addColumn<bool>("secure");
    QTest::addRow("strip the offer, pinned: refused, no PASS")
        << int(Relay::StripOffer) << true << false << false;
    QTest::addRow("strip the offer, new address: plain, shown so")
        << int(Relay::StripOffer) << false << true << false;
    QTest::addRow("plain bytes right after the go-ahead")
        << int(Relay::InjectAfterGo) << false << false << false;
    QTest::addRow("TLS bytes before the go-ahead")
        << int(Relay::TlsBeforeGo) << false << false << false;
    QTest::addRow("its own certificate, pinned")
        << int(Relay::OwnCertificate) << true << false << false;
    QTest::addRow("one byte flipped inside TLS") << int(Relay::FlipByte) << true << true << true;
    QTest::addRow("a handshake that stalls") << int(Relay::Stall) << false << false << false;
}

void TestSecure::manInTheMiddle() {
    QFETCH(int, attack);
    QFETCH(bool, pinned);
    QFETCH(bool, loggedIn);
    QFETCH(bool, secure);
    Layers(false);
    Settings.Timeout = 2; // a stalled handshake ends at the login deadline
    Copy answerer;
    Copy caller;
    Identity mallory;
    mallory.Load(caller.dir.filePath("mallory.pem"));
    Relay relay;
    relay.own = &mallory;
    relay.attack = static_cast<Relay::Attack>(attack);
    const int port = relay.Listen(answerer.port);
    if (pinned) {
        // A first, clean call through the same address pins the answerer's key.
        auto first = Dial(caller, port);
        QTRY_VERIFY(first->call->Secure() && first->call->LoginFlag() == 1);
        first->call->Hangup();
        QTRY_COMPARE(answerer.board.Calls().size(), 1);
    }
    relay.armed = true;
    auto d = Dial(caller, port);
    if (attack == Relay::Stall) {
        // While the secure call is being set up, nothing typed goes out.
        QTRY_VERIFY(relay.Switched());
        QCOMPARE(d->call->SendLine("too early"), Call::SendResult::Connecting);
    }
    QTRY_VERIFY(d->ended || (d->call->LoginFlag() == 1 && answerer.arrived.size() > int(pinned)));
    QCOMPARE(d->call->LoginFlag() == 1, loggedIn);
    QCOMPARE(d->call->Secure(), secure);
    if (!loggedIn) {
        // Refused before any password went out, and nothing typed gets through.
        QVERIFY(!relay.plainFromCaller.contains("PASS"));
        QVERIFY(d->call->SendLine("secret") != Call::SendResult::Sent);
        QVERIFY2(d->log.join("\n").contains(pinned ? "not continuing in plain text" : " closed"),
                 qPrintable(d->log.join("\n")));
        QVERIFY(!d->heard.contains("injected"));
        return;
    }
    Call* other = answerer.arrived.last();
    QSignalSpy heard(other, &Call::ChatLine);
    QSignalSpy lost(other, &Call::Lost);
    relay.flipNext = true;
    QCOMPARE(d->call->SendLine("a line"), Call::SendResult::Sent);
    if (attack == Relay::FlipByte) {
        // The changed record is found out: the call ends and nothing changed is shown.
        QVERIFY(lost.wait() || !other->Connected());
        QCOMPARE(heard.size(), 0);
    } else {
        QVERIFY(heard.wait());
        QVERIFY(relay.plainFromCaller.contains("PASS"));
    }
}

void TestSecure::pins() {
    Layers(false);
    Copy caller;
    auto answerer = std::make_unique<Copy>();
    const int port = answerer->port;
    // The first call pins; the same key passes; verified shows only for its key.
    auto first = Dial(caller, port);
    QTRY_VERIFY(first->call->Secure() && first->call->LoginFlag() == 1);
    QVERIFY(!first->call->KeyVerified());
    first->call->MarkKeyVerified();
    QVERIFY(first->call->KeyVerified());
    const QString number = first->call->SafetyNumber();
    first->call->Hangup();
    auto again = Dial(caller, port);
    QTRY_VERIFY(again->call->Secure() && again->call->LoginFlag() == 1);
    QVERIFY(again->call->KeyVerified());
    QCOMPARE(again->call->SafetyNumber(), number);
    again->call->Hangup();

    // Another copy with another key on the same port: refused, nothing delivered.
    answerer.reset();
    Copy impostor;
    impostor.board.StopServer(0);
    QVERIFY(impostor.board.StartServer(0, port).ok);
    auto changed = Dial(caller, port);
    QSignalSpy keyChanged(changed->call, &Call::KeyChanged);
    QTRY_VERIFY(changed->ended);
    QCOMPARE(changed->call->SendLine("secret"), Call::SendResult::NoCall);
    QCOMPARE(keyChanged.size(), 1);
    QCOMPARE(keyChanged[0][1].toString(), number);
    QVERIFY(keyChanged[0][2].toString() != number);
    QVERIFY2(changed->log.last().contains("the key changed"), qPrintable(changed->log.last()));
    QVERIFY(impostor.arrived.isEmpty());

    // Accepted after the question: the next call goes through, not verified.
    changed->call->AcceptNewKey();
    auto accepted = Dial(caller, port);
    QTRY_VERIFY(accepted->call->Secure() && accepted->call->LoginFlag() == 1);
    QVERIFY(!accepted->call->KeyVerified());
    QCOMPARE(accepted->call->SafetyNumber(), keyChanged[0][2].toString());

    // The answerer marks a known nickname arriving with a new key.
    QVERIFY(!impostor.arrived.last()->KeyChangedMark());
    Copy ann2;
    ann2.board.StopServer(0);
    auto fromOtherKey = Dial(ann2, port);
    QTRY_COMPARE(impostor.arrived.size(), 2);
    QVERIFY(impostor.arrived.last()->KeyChangedMark());
    const CallReport& change = *impostor.arrived.last()->KeyChange();
    QCOMPARE(change.who, QStringLiteral("Ann"));
    QVERIFY(change.address != change.detail); // the safety number before and after
}

void TestSecure::identityFile_data() {
    QTest::addColumn<QByteArray>("contents");
    QTest::addColumn<bool>("unreadable");
    QTest::addRow("kept over a restart") << QByteArray() << false;
    QTest::addRow("corrupt") << QByteArray("-----BEGIN PRIVATE KEY-----\nAAAA\n") << false;
    QTest::addRow("unreadable: a folder in its place") << QByteArray("folder") << true;
}

void TestSecure::identityFile() {
    QFETCH(QByteArray, contents);
    QFETCH(bool, unreadable);
    QTemporaryDir dir;
    const QString path = dir.filePath("Palaver/identity.pem");
    if (contents.isEmpty()) {
        Identity first;
        first.Load(path);
        QVERIFY(first.Usable());
        QCOMPARE(QFile(path).permissions(), QFileDevice::ReadOwner | QFileDevice::WriteOwner |
                                                QFileDevice::ReadUser | QFileDevice::WriteUser);
        Identity again;
        again.Load(path);
        QVERIFY(again.Usable());
        QCOMPARE(again.Fingerprint(), first.Fingerprint());
        QCOMPARE(first.Fingerprint().size(), 32);
        return;
    }
    QDir().mkpath(dir.filePath(unreadable ? "Palaver/identity.pem" : "Palaver"));
    QFile file(path);
    QVERIFY(unreadable || (file.open(QIODevice::WriteOnly) && file.write(contents) > 0));
    file.close();
    Copy copy(false);
    QVERIFY(!copy.board.EnableSecurity(path, dir.filePath("keys.json")));
    QCOMPARE(copy.reports.size(), 1);
    QVERIFY(copy.reports[0].startsWith("Secure calls are off") && copy.reports[0].contains(path));
    // Left as it was: no new key.
    QCOMPARE(QFileInfo(path).isDir(), unreadable);
    QVERIFY(unreadable || (file.open(QIODevice::ReadOnly) && file.readAll() == contents));
    // Plain calls go on, offered nothing secure.
    ScriptedPeer peer;
    peer.seeOffers = true;
    QVERIFY(peer.ConnectTo(copy.port) && peer.WaitForMessages(2));
    QCOMPARE(peer.Messages()[0].body, CallSession::kOffer);
}

void TestSecure::onlySecure() {
    // With only secure calls, an old caller is refused and a call to an old answerer ends
    // before the password.
    Layers(false);
    Copy copy;
    copy.board.SetSecureCalls(true, true);
    ScriptedPeer oldCaller;
    QVERIFY(oldCaller.ConnectTo(copy.port) && oldCaller.WaitForMessages(1));
    oldCaller.Send(oldCaller.Build(CmdLogin, QByteArray("PASS\0Old", 8)));
    QVERIFY(oldCaller.WaitForDisconnect());
    QVERIFY(copy.arrived.isEmpty());
    ScriptedPeer oldAnswerer;
    auto d = Dial(copy, oldAnswerer.Listen());
    QVERIFY(oldAnswerer.WaitForCall());
    oldAnswerer.Send(oldAnswerer.Build(CmdLogin, "AUTH"));
    QTRY_VERIFY(d->ended);
    QVERIFY(!oldAnswerer.Received().contains("PASS"));
}

void TestSecure::strangersLeaveNoTrace() {
    Layers(false);
    Copy answerer;
    Copy ann;
    auto first = Dial(ann, answerer.port);
    QTRY_COMPARE(answerer.arrived.size(), 1);
    first->call->Hangup();
    QFile store(answerer.dir.filePath("keys.json"));
    QVERIFY(store.open(QIODevice::ReadOnly));
    const QByteArray known = store.readAll();
    store.close();
    // An impostor under Ann's name guesses wrong, judged while its login waits its turn.
    Copy impostor;
    impostor.board.StopServer(0);
    qint64 now = 0;
    LoginGuard& logins = answerer.board.Logins();
    logins = LoginGuard([&now] { return now; });
    for (int k = 0; k <= LoginGuard::kWrongPerMinute; ++k) {
        logins.Wrong(QStringLiteral("10.0.0.%1").arg(k));
    }
    logins.TurnMs(logins.Queue()); // the next turn is a second away
    bool queued = false;           // told to wait, then to wait its turn
    connect(&answerer.board, &Switchboard::Debug, this, [&queued](const CallReport& r) {
        queued = queued || (r.kind == CallReport::LoginWaits && r.other != 0);
    });
    logins.Wrong(QStringLiteral("127.0.0.1"));
    auto guess = Dial(impostor, answerer.port);
    QTRY_VERIFY(queued);
    Settings.LoginPassword = QStringLiteral("changed meanwhile");
    now += LoginGuard::kMaxHoldMs;
    QTRY_VERIFY(guess->ended);
    QVERIFY(store.open(QIODevice::ReadOnly));
    QCOMPARE(store.readAll(), known);
    store.close();
    logins = LoginGuard();
    // With the right password it is marked every time, until the user takes the new key.
    for (const auto& [marked, accept] : {std::pair{true, false}, {true, true}, {false, false}}) {
        const qsizetype before = answerer.arrived.size();
        auto again = Dial(impostor, answerer.port);
        QTRY_COMPARE(answerer.arrived.size(), before + 1);
        QCOMPARE(answerer.arrived.last()->KeyChangedMark(), marked);
        if (accept) {
            answerer.arrived.last()->AcceptNewKey();
        }
        again->call->Hangup();
    }
    ResetSettings();
}

void TestSecure::keyStore_data() {
    QTest::addColumn<QByteArray>("main");
    QTest::addColumn<bool>("backup");
    QTest::addColumn<bool>("pinKept");
    QTest::addRow("damaged, the last good copy is used")
        << QByteArray("{\"pins\": [") << true << true;
    QTest::addRow("damaged, no good copy left") << QByteArray("\xff") << false << false;
    QTest::addRow("gone, the last good copy is used") << QByteArray() << true << true;
    QTest::addRow("callers past the cap; a long nickname") << QByteArray("ok") << false << true;
}

void TestSecure::keyStore() {
    QFETCH(QByteArray, main);
    QFETCH(bool, backup);
    QFETCH(bool, pinKept);
    QTemporaryDir dir;
    const QString path = dir.filePath("keys.json");
    const QByteArray key(32, 'k');
    KeyStore keys;
    QVERIFY(keys.Load(path));
    keys.Pin(QStringLiteral("a:7000"), key);
    keys.SetVerified(key);
    keys.RecordCaller(QStringLiteral("Ann"), key);
    keys.Pin(QStringLiteral("b:7000"), key); // the file before this one is the backup
    if (main == "ok") {
        for (int k = 0; k <= KeyStore::kMaxCallers; ++k) {
            keys.RecordCaller(QString::number(k) + QString(9999, 'n'), QByteArray(32, 'x'));
        }
        QVERIFY(keys.Load(path));
        QVERIFY(QFileInfo(path).size() < 1024 * 1024);
        QCOMPARE(keys.CallerKey(QStringLiteral("Ann")), key); // verified: never pushed out
        QVERIFY(keys.CallerKey(QStringLiteral("0") + QString(9999, 'n')).isEmpty());
        QCOMPARE(keys.CallerKey(QString::number(KeyStore::kMaxCallers) + QString(9999, 'n')),
                 QByteArray(32, 'x'));
        // A store read from a good file keeps what is pinned next.
        keys.Pin(QStringLiteral("c:7000"), key);
        KeyStore again;
        QVERIFY(again.Load(path));
        QCOMPARE(again.PinFor(QStringLiteral("c:7000")), key);
        // Read again, the callers keep their order: the next one pushes out the one seen
        // longest ago, not the first by name.
        again.RecordCaller(QStringLiteral("newcomer"), key);
        QVERIFY(again.CallerKey(QStringLiteral("1") + QString(9999, 'n')).isEmpty());
        QCOMPARE(again.CallerKey(QStringLiteral("100") + QString(9999, 'n')), QByteArray(32, 'x'));
        return;
    }
    if (!backup) {
        QFile::remove(keys.BackupPath());
    }
    QFile::remove(path);
    QFile file(path);
    QVERIFY(main.isEmpty() || (file.open(QIODevice::WriteOnly) && file.write(main) > 0));
    file.close();
    KeyStore again;
    QCOMPARE(again.Load(path), pinKept);
    QCOMPARE(again.Damaged(), !pinKept);
    QCOMPARE(again.PinFor(QStringLiteral("a:7000")), pinKept ? key : QByteArray());
    QCOMPARE(again.Error().kind, pinKept ? KeyTrouble::PinsRestored : KeyTrouble::PinsLost);
}

void TestSecure::beforeThePassword_data() {
    QTest::addColumn<QString>("setup");
    QTest::addColumn<bool>("asked");
    QTest::addColumn<bool>("answer");
    QTest::addColumn<bool>("loggedIn");
    QTest::addRow("plain answerer, a password, the user says no")
        << "plain answerer password" << true << false << false;
    QTest::addRow("plain answerer, a password, the user says yes")
        << "plain answerer password" << true << true << true;
    QTest::addRow("plain answerer, no password") << "plain answerer" << false << false << true;
    QTest::addRow("plain now, secure before")
        << "plain answerer secured before" << true << false << false;
    QTest::addRow("keys damaged, secure before")
        << "damaged secured before" << false << false << false;
    QTest::addRow("the announced key answers") << "announced" << false << false << true;
    QTest::addRow("another key than announced") << "announced another" << false << false << false;
    QTest::addRow("only secure calls there, told why") << "only secure" << false << false << false;
}

void TestSecure::beforeThePassword() {
    QFETCH(QString, setup);
    QFETCH(bool, asked);
    QFETCH(bool, answer);
    QFETCH(bool, loggedIn);
    Layers(false);
    if (setup.contains("password")) {
        Settings.LoginPassword = QStringLiteral("pw");
    }
    Copy answerer(!setup.contains("plain answerer"));
    Copy caller;
    if (setup.contains("only secure")) {
        answerer.board.SetSecureCalls(true, true);
        caller.board.SetSecureCalls(false, false);
    }
    if (setup.contains("secured before")) {
        caller.board.SecurityState()->securedBefore = [](const QString&) { return true; };
    }
    if (setup.contains("damaged")) {
        QFile keys(caller.dir.filePath("keys.json"));
        QVERIFY(keys.open(QIODevice::WriteOnly) && keys.write("[") == 1);
        keys.close();
        caller.board.EnableSecurity(caller.dir.filePath("identity.pem"), keys.fileName());
        QVERIFY(caller.reports.last().contains("are damaged"));
    }
    QByteArray key;
    if (setup.contains("announced")) {
        key = setup.contains("another") ? QByteArray(32, 'x')
                                        : answerer.board.SecurityState()->identity.Fingerprint();
    }
    auto d = Dial(caller, answerer.port, key);
    QSignalSpy asks(d->call, &Call::PlainLoginAsked);
    if (asked) {
        QTRY_COMPARE(asks.size(), 1);
        d->call->AnswerPlainLogin(answer);
    }
    QTRY_VERIFY(d->ended || (d->call->LoginFlag() == 1 && !answerer.arrived.isEmpty()));
    QCOMPARE(asks.size(), int(asked));
    QCOMPARE(answerer.arrived.size(), int(loggedIn)); // refused ones never sent PASS
    QCOMPARE(d->call->Secure(), loggedIn && setup.contains("announced"));
    QCOMPARE(d->call->PeerRefusal(),
             setup.contains("only") ? QStringLiteral("only secure calls are accepted") : QString());
    QCOMPARE(d->log.contains("not encrypted"), loggedIn && setup.contains("plain"));
    ResetSettings();
}

QTEST_GUILESS_MAIN(TestSecure)
#include "tst_secure.moc"
