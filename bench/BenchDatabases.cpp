#include "BenchDatabases.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>
#include <QCoreApplication>
#include <QSqlError>
#include <QUrl>
#include <QVariant>
#include <cstdio>
#include <cstring>
#include <thread>
#include <vector>

#include "Bench.h"
#include "MirrowDatabase.h"
#include "MirrowServer.h"
#include "MirrowStore.h"

QString BenchDatabase(const QString& unmeasured) {
    const QString bench = qEnvironmentVariable("KORVANE_BENCH_PG");
    const QString database = bench.isEmpty() ? qEnvironmentVariable("KORVANE_TEST_PG") : bench;
    if (database.isEmpty()) {
        Note(QStringLiteral("PostgreSQL: %1; KORVANE_BENCH_PG names a database for it "
                            "(scripts/start-test-postgres.sh starts one)")
                 .arg(unmeasured));
    }
    return database;
}

BenchConnection::BenchConnection() {
    static int connections = 0;
    name_ = QStringLiteral("bench%1").arg(++connections);
}

// Through Qt's PostgreSQL driver, whose prepared statements make the floors the least work of
// the database; the store itself talks through libpq, without them.
std::unique_ptr<BenchConnection> BenchConnection::Postgres(const QString& setting) {
    std::unique_ptr<BenchConnection> connection(new BenchConnection);
    const DatabaseSetting parsed = ParseDatabaseSetting(setting);
    QSqlDatabase db = QSqlDatabase::addDatabase(QStringLiteral("QPSQL"), connection->name_);
    db.setHostName(parsed.host);
    db.setPort(parsed.port);
    db.setDatabaseName(parsed.databaseName);
    db.setUserName(parsed.user);
    db.setPassword(parsed.password);
    QStringList options;
    for (const auto& [key, value] : parsed.options) {
        QString quoted = value;
        quoted.replace(QLatin1Char('\\'), QLatin1String("\\\\"));
        quoted.replace(QLatin1Char('\''), QLatin1String("\\'"));
        options.append(key + QStringLiteral("='") + quoted + QLatin1Char('\''));
    }
    db.setConnectOptions(options.join(QLatin1Char(' ')));
    connection->Open();
    connection->Exec(QStringLiteral("SET client_min_messages = warning"));
    return connection;
}

std::unique_ptr<BenchConnection> BenchConnection::SqliteWal(const QString& file) {
    std::unique_ptr<BenchConnection> connection(new BenchConnection);
    QSqlDatabase db = QSqlDatabase::addDatabase(QStringLiteral("QSQLITE"), connection->name_);
    db.setDatabaseName(file);
    db.setConnectOptions(QStringLiteral("QSQLITE_BUSY_TIMEOUT=5000"));
    connection->Open();
    connection->Exec(QStringLiteral("PRAGMA journal_mode=WAL"));
    connection->Exec(QStringLiteral("PRAGMA synchronous=NORMAL"));
    return connection;
}

BenchConnection::~BenchConnection() {
    QSqlDatabase::database(name_, false).close();
    QSqlDatabase::removeDatabase(name_);
}

void BenchConnection::Open() {
    QSqlDatabase db = Database();
    if (!db.open()) {
        throw MirrowError(QStringLiteral("the bench's connection to %1 failed: %2")
                              .arg(db.databaseName(), db.lastError().text()));
    }
}

QSqlDatabase BenchConnection::Database() const {
    return QSqlDatabase::database(name_, false);
}

void BenchConnection::Exec(const QString& sql) {
    QSqlQuery query(Database());
    if (!query.exec(sql)) {
        throw MirrowError(QStringLiteral("\"%1\" failed: %2").arg(sql, query.lastError().text()));
    }
}

QSqlQuery BenchConnection::Prepare(const QString& sql) {
    QSqlQuery query(Database());
    query.setForwardOnly(true);
    if (!query.prepare(sql)) {
        throw MirrowError(QStringLiteral("\"%1\" failed: %2").arg(sql, query.lastError().text()));
    }
    return query;
}

void BenchConnection::Run(QSqlQuery& query) {
    if (!query.exec()) {
        throw MirrowError(
            QStringLiteral("\"%1\" failed: %2").arg(query.lastQuery(), query.lastError().text()));
    }
}

BenchSchema::BenchSchema(const QString& database)
    : name_(QStringLiteral("mirrow_bench_%1").arg(QCoreApplication::applicationPid())),
      setting_(WithSearchPath(database, name_)) {
    BenchConnection::Postgres(database)->Exec(QStringLiteral("CREATE SCHEMA %1").arg(name_));
    MirrowStore::CreateDatabaseSchema(setting_);
}

BenchSchema::~BenchSchema() {
    try {
        BenchConnection::Postgres(setting_)->Exec(
            QStringLiteral("DROP SCHEMA %1 CASCADE").arg(name_));
    } catch (const MirrowError& error) {
        std::printf("  the schema %s is left behind: %s\n", qPrintable(name_), error.what());
    }
}

QString WithConnectionOption(const QString& setting, const QString& name, const QString& value) {
    const QString trimmed = setting.trimmed();
    if (trimmed.startsWith(QLatin1String("postgresql://")) ||
        trimmed.startsWith(QLatin1String("postgres://"))) {
        return trimmed +
               (trimmed.contains(QLatin1Char('?')) ? QLatin1Char('&') : QLatin1Char('?')) + name +
               QLatin1Char('=') + QString::fromLatin1(QUrl::toPercentEncoding(value));
    }
    QString quoted = value;
    quoted.replace(QLatin1Char('\\'), QLatin1String("\\\\"));
    quoted.replace(QLatin1Char('\''), QLatin1String("\\'"));
    return trimmed + QLatin1Char(' ') + name + QStringLiteral("='") + quoted + QLatin1Char('\'');
}

namespace {

[[noreturn]] void CannotRelay(const QString& reason) {
    throw MirrowError(QStringLiteral("the round trips cannot be counted: %1").arg(reason));
}

quint32 BigEndian32(const unsigned char* bytes) {
    return (quint32(bytes[0]) << 24) | (quint32(bytes[1]) << 16) | (quint32(bytes[2]) << 8) |
           quint32(bytes[3]);
}

// The messages a client sends, read as they pass: a message after which the client waits for
// the server counts as one round trip.
class FrontendMessages {
public:
    FrontendMessages(std::atomic<long long>& roundTrips, std::atomic<bool>& encrypted)
        : roundTrips_(roundTrips), encrypted_(encrypted) {}

    void FromClient(const unsigned char* data, size_t size) {
        while (size > 0 && !lost_) {
            if (bodyLeft_ > 0) {
                const size_t skipped = std::min<size_t>(bodyLeft_, size);
                bodyLeft_ -= skipped;
                data += skipped;
                size -= skipped;
                continue;
            }
            // Before the session starts, messages have no type byte.
            const size_t headerSize = started_ ? 5 : 8;
            while (header_.size() < headerSize && size > 0) {
                header_.push_back(*data++);
                --size;
            }
            if (header_.size() == headerSize) {
                ReadHeader();
                header_.clear();
            }
        }
    }

    // The server's one-byte answer to a request for encryption: 'S' (TLS) or 'G' (GSSAPI)
    // means that what follows cannot be read.
    void FromServer(const unsigned char* data, size_t size) {
        if (awaitingEncryptionAnswer_ && size > 0) {
            awaitingEncryptionAnswer_ = false;
            if (data[0] == 'S' || data[0] == 'G') {
                lost_ = true;
                encrypted_ = true;
            }
        }
    }

private:
    static constexpr quint32 kProtocol3 = 196608;
    static constexpr quint32 kSslRequest = 80877103;
    static constexpr quint32 kGssEncRequest = 80877104;
    static constexpr quint32 kCancelRequest = 80877102;

    void ReadHeader() {
        if (!started_) {
            const quint32 length = BigEndian32(header_.data());
            const quint32 code = BigEndian32(header_.data() + 4);
            bodyLeft_ = length > 8 ? length - 8 : 0;
            awaitingEncryptionAnswer_ = code == kSslRequest || code == kGssEncRequest;
            started_ = code == kProtocol3;
            if (code != kCancelRequest) {  // the server answers a cancel by closing
                ++roundTrips_;
            }
            return;
        }
        const char type = static_cast<char>(header_[0]);
        const quint32 length = BigEndian32(header_.data() + 1);
        bodyLeft_ = length > 4 ? length - 4 : 0;
        if (type == 'S' || type == 'Q' || type == 'F' || type == 'p') {
            ++roundTrips_;
        }
    }

    std::atomic<long long>& roundTrips_;
    std::atomic<bool>& encrypted_;
    std::vector<unsigned char> header_;
    size_t bodyLeft_ = 0;
    bool started_ = false;
    bool awaitingEncryptionAnswer_ = false;
    bool lost_ = false;
};

bool WriteAll(int fd, const unsigned char* data, size_t size) {
    while (size > 0) {
        const ssize_t written = ::send(fd, data, size, MSG_NOSIGNAL);
        if (written <= 0) {
            return false;
        }
        data += written;
        size -= static_cast<size_t>(written);
    }
    return true;
}

struct RelayedConnection {
    int client;
    int server;
    FrontendMessages messages;
};

}  // namespace

struct RoundTripCounter::Relay {
    int listener = -1;
    int wake[2] = {-1, -1};
    addrinfo* upstream = nullptr;
    std::vector<std::unique_ptr<RelayedConnection>> connections;
    std::thread thread;

    ~Relay() {
        if (thread.joinable()) {
            const char stop = 0;
            (void)!::write(wake[1], &stop, 1);
            thread.join();
        }
        for (const auto& connection : connections) {
            ::close(connection->client);
            ::close(connection->server);
        }
        for (int fd : {listener, wake[0], wake[1]}) {
            if (fd >= 0) {
                ::close(fd);
            }
        }
        if (upstream) {
            ::freeaddrinfo(upstream);
        }
    }

    void Accept(std::atomic<long long>& roundTrips, std::atomic<bool>& encrypted) {
        const int client = ::accept(listener, nullptr, nullptr);
        if (client < 0) {
            return;
        }
        const int server = ::socket(upstream->ai_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (server < 0 || ::connect(server, upstream->ai_addr, upstream->ai_addrlen) != 0) {
            ::close(client);
            if (server >= 0) {
                ::close(server);
            }
            return;
        }
        connections.push_back(std::make_unique<RelayedConnection>(
            RelayedConnection{client, server, FrontendMessages(roundTrips, encrypted)}));
    }

    // False when the connection ended.
    static bool Pass(RelayedConnection& connection, bool fromClient) {
        unsigned char buffer[65536];
        const int from = fromClient ? connection.client : connection.server;
        const ssize_t got = ::recv(from, buffer, sizeof buffer, 0);
        if (got <= 0) {
            return false;
        }
        const auto size = static_cast<size_t>(got);
        if (fromClient) {
            connection.messages.FromClient(buffer, size);
        } else {
            connection.messages.FromServer(buffer, size);
        }
        return WriteAll(fromClient ? connection.server : connection.client, buffer, size);
    }

    void Run(std::atomic<long long>& roundTrips, std::atomic<bool>& encrypted) {
        while (true) {
            std::vector<pollfd> fds{{wake[0], POLLIN, 0}, {listener, POLLIN, 0}};
            for (const auto& connection : connections) {
                fds.push_back({connection->client, POLLIN, 0});
                fds.push_back({connection->server, POLLIN, 0});
            }
            if (::poll(fds.data(), fds.size(), -1) < 0) {
                continue;
            }
            if (fds[0].revents) {
                return;
            }
            std::vector<size_t> ended;
            for (size_t index = 0; index < connections.size(); ++index) {
                const short fromClient = fds[2 + 2 * index].revents;
                const short fromServer = fds[3 + 2 * index].revents;
                if ((fromClient && !Pass(*connections[index], true)) ||
                    (fromServer && !Pass(*connections[index], false))) {
                    ended.push_back(index);
                }
            }
            for (auto index = ended.rbegin(); index != ended.rend(); ++index) {
                ::close(connections[*index]->client);
                ::close(connections[*index]->server);
                connections.erase(connections.begin() + static_cast<std::ptrdiff_t>(*index));
            }
            if (fds[1].revents) {
                Accept(roundTrips, encrypted);
            }
        }
    }
};

namespace {

QString OptionValue(const DatabaseSetting& setting, const char* name) {
    for (const auto& [key, value] : setting.options) {
        if (key == QLatin1String(name)) {
            return value;
        }
    }
    return {};
}

// A listening socket on 127.0.0.2, 127.0.0.3, ... (not `avoid`), on `port`; its address.
int ListenOnLoopback(quint16 port, const QString& avoid, QString& address) {
    for (int last = 2; last < 32; ++last) {
        address = QStringLiteral("127.0.0.%1").arg(last);
        if (address == avoid) {
            continue;
        }
        const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in where{};
        where.sin_family = AF_INET;
        where.sin_port = htons(port);
        ::inet_pton(AF_INET, qPrintable(address), &where.sin_addr);
        if (::bind(fd, reinterpret_cast<sockaddr*>(&where), sizeof where) == 0 &&
            ::listen(fd, 16) == 0) {
            return fd;
        }
        ::close(fd);
    }
    return -1;
}

}  // namespace

RoundTripCounter::RoundTripCounter(const QString& setting) : relay_(std::make_unique<Relay>()) {
    const DatabaseSetting parsed = ParseDatabaseSetting(setting);
    QString host = OptionValue(parsed, "hostaddr");
    host = host.isEmpty() ? parsed.host : host;
    if (host.isEmpty() || host.startsWith(QLatin1Char('/')) || host.contains(QLatin1Char(','))) {
        CannotRelay(QStringLiteral("the database is not one host reached over TCP"));
    }
    const int port = parsed.port > 0 ? parsed.port
                     : qEnvironmentVariableIntValue("PGPORT") > 0
                         ? qEnvironmentVariableIntValue("PGPORT")
                         : 5432;
    addrinfo hints{};
    hints.ai_socktype = SOCK_STREAM;
    if (::getaddrinfo(qPrintable(host), qPrintable(QString::number(port)), &hints,
                      &relay_->upstream) != 0) {
        CannotRelay(QStringLiteral("the host %1 cannot be resolved").arg(host));
    }
    char upstreamAddress[INET6_ADDRSTRLEN] = {};
    if (relay_->upstream->ai_family == AF_INET) {
        ::inet_ntop(AF_INET, &reinterpret_cast<sockaddr_in*>(relay_->upstream->ai_addr)->sin_addr,
                    upstreamAddress, sizeof upstreamAddress);
    }
    QString address;
    relay_->listener =
        ListenOnLoopback(static_cast<quint16>(port), QString::fromLatin1(upstreamAddress), address);
    if (relay_->listener < 0 || ::pipe2(relay_->wake, O_CLOEXEC) != 0) {
        CannotRelay(QStringLiteral("no loopback address is free on port %1").arg(port));
    }
    setting_ = WithConnectionOption(setting, QStringLiteral("hostaddr"), address);
    relay_->thread = std::thread([this] { relay_->Run(roundTrips_, encrypted_); });
}

RoundTripCounter::~RoundTripCounter() = default;
