#pragma once

// A relay between PostgreSQL's clients and the database, for the tests and the benchmarks: it
// counts the round trips the clients make, can hold every answer of the database back for a
// while (a link of that latency), and can stop passing the answers of the connections open at a
// moment (a network that loses them on the way, while the database goes on).
//
// It listens on a second loopback address, on the database's own port, and relays each
// connection to the database. The connection string it gives keeps its host and port, so
// ~/.pgpass and PGPASSFILE still match; only libpq's "hostaddr" leads the clients to the relay.
// A round trip is every message after which a client waits for the server's answer: Sync,
// Query, FunctionCall, and the start-up and authentication messages.

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>
#include <QByteArray>
#include <QString>
#include <QUrl>
#include <algorithm>
#include <atomic>
#include <chrono>
#include <deque>
#include <memory>
#include <thread>
#include <vector>

#include "MirrowDatabase.h"
#include "MirrowServer.h"

namespace relay {

using Clock = std::chrono::steady_clock;

inline quint32 BigEndian32(const unsigned char* bytes) {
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

inline bool WriteAll(int fd, const char* data, size_t size) {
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

// What the database sent, to be passed on once it is due.
struct Answer {
    Clock::time_point due;
    QByteArray bytes;
};

struct Connection {
    int client;
    int server;
    FrontendMessages messages;
    std::deque<Answer> answers;
    bool stalled = false;  // its answers are held back for good
};

}  // namespace relay

class RoundTripRelay {
public:
    // Raises MirrowError when the database cannot be relayed (a local socket, several hosts, no
    // free loopback address on that port).
    explicit RoundTripRelay(const QString& setting) {
        const DatabaseSetting parsed = ParseDatabaseSetting(setting);
        QString host = OptionValue(parsed, "hostaddr");
        host = host.isEmpty() ? parsed.host : host;
        if (host.isEmpty() || host.startsWith(QLatin1Char('/')) ||
            host.contains(QLatin1Char(','))) {
            CannotRelay(QStringLiteral("the database is not one host reached over TCP"));
        }
        const int port = parsed.port > 0 ? parsed.port
                         : qEnvironmentVariableIntValue("PGPORT") > 0
                             ? qEnvironmentVariableIntValue("PGPORT")
                             : 5432;
        addrinfo hints{};
        hints.ai_socktype = SOCK_STREAM;
        if (::getaddrinfo(qPrintable(host), qPrintable(QString::number(port)), &hints,
                          &upstream_) != 0) {
            CannotRelay(QStringLiteral("the host %1 cannot be resolved").arg(host));
        }
        char upstreamAddress[INET6_ADDRSTRLEN] = {};
        if (upstream_->ai_family == AF_INET) {
            ::inet_ntop(AF_INET, &reinterpret_cast<sockaddr_in*>(upstream_->ai_addr)->sin_addr,
                        upstreamAddress, sizeof upstreamAddress);
        }
        QString address;
        listener_ = ListenOnLoopback(static_cast<quint16>(port),
                                     QString::fromLatin1(upstreamAddress), address);
        if (listener_ < 0 || ::pipe2(wake_, O_CLOEXEC | O_NONBLOCK) != 0) {
            Close();
            CannotRelay(QStringLiteral("no loopback address is free on port %1").arg(port));
        }
        setting_ = WithOption(setting, QStringLiteral("hostaddr"), address);
        thread_ = std::thread([this] { Run(); });
    }
    ~RoundTripRelay() {
        if (thread_.joinable()) {
            stop_ = true;
            Wake();
            thread_.join();
        }
        Close();
    }
    RoundTripRelay(const RoundTripRelay&) = delete;
    RoundTripRelay& operator=(const RoundTripRelay&) = delete;

    // The connection string that goes through the relay.
    QString Setting() const { return setting_; }
    long long RoundTrips() const { return roundTrips_.load(); }
    // True once a connection was encrypted: its messages cannot be counted.
    bool SawEncryptedConnection() const { return encrypted_.load(); }

    // Each answer of the database reaches its client this long after the database sent it, as
    // over a link of that latency each way taken together.
    void SetReplyDelay(std::chrono::milliseconds delay) {
        delayMs_ = delay.count();
        Wake();
    }
    // The connections open now get no answer from here on, as when the network loses them on
    // the way; new connections are answered. Returns once the relay holds them.
    void StallOpenConnections() {
        const long long request = ++stallRequests_;
        Wake();
        while (stallsDone_.load() < request) {
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    }
    // Every answer held back goes on, and later ones pass as before.
    void LetAnswersGo() {
        thawed_ = true;
        Wake();
    }

private:
    [[noreturn]] static void CannotRelay(const QString& reason) {
        throw MirrowError(QStringLiteral("the round trips cannot be counted: %1").arg(reason));
    }

    static QString OptionValue(const DatabaseSetting& setting, const char* name) {
        for (const auto& [key, value] : setting.options) {
            if (key == QLatin1String(name)) {
                return value;
            }
        }
        return {};
    }

    // `setting` with one more keyword, which takes the place of one given before.
    static QString WithOption(const QString& setting, const QString& name, const QString& value) {
        const QString trimmed = setting.trimmed();
        if (trimmed.startsWith(QLatin1String("postgresql://")) ||
            trimmed.startsWith(QLatin1String("postgres://"))) {
            return trimmed +
                   (trimmed.contains(QLatin1Char('?')) ? QLatin1Char('&') : QLatin1Char('?')) +
                   name + QLatin1Char('=') + QString::fromLatin1(QUrl::toPercentEncoding(value));
        }
        QString quoted = value;
        quoted.replace(QLatin1Char('\\'), QLatin1String("\\\\"));
        quoted.replace(QLatin1Char('\''), QLatin1String("\\'"));
        return trimmed + QLatin1Char(' ') + name + QStringLiteral("='") + quoted +
               QLatin1Char('\'');
    }

    // A listening socket on 127.0.0.2, 127.0.0.3, ... (not `avoid`), on `port`; its address.
    static int ListenOnLoopback(quint16 port, const QString& avoid, QString& address) {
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
                ::listen(fd, 64) == 0) {
                return fd;
            }
            ::close(fd);
        }
        return -1;
    }

    void Wake() {
        const char byte = 0;
        (void)!::write(wake_[1], &byte, 1);
    }

    void Close() {
        for (const auto& connection : connections_) {
            ::close(connection->client);
            ::close(connection->server);
        }
        connections_.clear();
        for (int fd : {listener_, wake_[0], wake_[1]}) {
            if (fd >= 0) {
                ::close(fd);
            }
        }
        listener_ = wake_[0] = wake_[1] = -1;
        if (upstream_ != nullptr) {
            ::freeaddrinfo(upstream_);
            upstream_ = nullptr;
        }
    }

    void Accept() {
        const int client = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
        if (client < 0) {
            return;
        }
        const int server = ::socket(upstream_->ai_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (server < 0 || ::connect(server, upstream_->ai_addr, upstream_->ai_addrlen) != 0) {
            ::close(client);
            if (server >= 0) {
                ::close(server);
            }
            return;
        }
        connections_.push_back(std::make_unique<relay::Connection>(relay::Connection{
            client, server, relay::FrontendMessages(roundTrips_, encrypted_), {}, false}));
    }

    // False when the connection ended.
    bool FromClient(relay::Connection& connection) {
        char buffer[65536];
        const ssize_t got = ::recv(connection.client, buffer, sizeof buffer, 0);
        if (got <= 0) {
            return false;
        }
        connection.messages.FromClient(reinterpret_cast<const unsigned char*>(buffer),
                                       static_cast<size_t>(got));
        return relay::WriteAll(connection.server, buffer, static_cast<size_t>(got));
    }

    bool FromServer(relay::Connection& connection) {
        char buffer[65536];
        const ssize_t got = ::recv(connection.server, buffer, sizeof buffer, 0);
        if (got <= 0) {
            return false;
        }
        connection.messages.FromServer(reinterpret_cast<const unsigned char*>(buffer),
                                       static_cast<size_t>(got));
        connection.answers.push_back(
            {relay::Clock::now() + std::chrono::milliseconds(delayMs_.load()),
             QByteArray(buffer, static_cast<qsizetype>(got))});
        return true;
    }

    // Passes on the answers that are due; false when the client is gone. `next` becomes the
    // earliest time an answer held for its delay is due.
    bool PassAnswers(relay::Connection& connection, relay::Clock::time_point& next) {
        if (connection.stalled) {
            return true;
        }
        const auto now = relay::Clock::now();
        while (!connection.answers.empty()) {
            const relay::Answer& answer = connection.answers.front();
            if (answer.due > now) {
                next = std::min(next, answer.due);
                return true;
            }
            if (!relay::WriteAll(connection.client, answer.bytes.constData(),
                                 static_cast<size_t>(answer.bytes.size()))) {
                return false;
            }
            connection.answers.pop_front();
        }
        return true;
    }

    void Run() {
        while (!stop_) {
            if (thawed_.exchange(false)) {
                for (const auto& connection : connections_) {
                    connection->stalled = false;
                }
            }
            if (const long long requests = stallRequests_.load(); stallsDone_.load() < requests) {
                for (const auto& connection : connections_) {
                    connection->stalled = true;
                }
                stallsDone_ = requests;
            }
            std::vector<size_t> ended;
            auto next = relay::Clock::time_point::max();
            for (size_t index = 0; index < connections_.size(); ++index) {
                if (!PassAnswers(*connections_[index], next)) {
                    ended.push_back(index);
                }
            }
            End(ended);
            std::vector<pollfd> fds{{wake_[0], POLLIN, 0}, {listener_, POLLIN, 0}};
            for (const auto& connection : connections_) {
                fds.push_back({connection->client, POLLIN, 0});
                fds.push_back({connection->server, POLLIN, 0});
            }
            int timeoutMs = -1;
            if (next != relay::Clock::time_point::max()) {
                const auto wait =
                    std::chrono::ceil<std::chrono::milliseconds>(next - relay::Clock::now());
                timeoutMs = static_cast<int>(std::max<long long>(wait.count(), 0));
            }
            if (::poll(fds.data(), fds.size(), timeoutMs) < 0) {
                continue;
            }
            if (fds[0].revents) {
                char drained[64];
                while (::read(wake_[0], drained, sizeof drained) > 0) {
                }
            }
            for (size_t index = 0; index < connections_.size(); ++index) {
                const short fromClient = fds[2 + 2 * index].revents;
                const short fromServer = fds[3 + 2 * index].revents;
                if ((fromClient && !FromClient(*connections_[index])) ||
                    (fromServer && !FromServer(*connections_[index]))) {
                    ended.push_back(index);
                }
            }
            End(ended);
            if (fds[1].revents) {
                Accept();
            }
        }
    }

    // Ends the connections at `indexes`, which may name one twice, and forgets them.
    void End(std::vector<size_t>& indexes) {
        std::sort(indexes.begin(), indexes.end());
        indexes.erase(std::unique(indexes.begin(), indexes.end()), indexes.end());
        for (auto index = indexes.rbegin(); index != indexes.rend(); ++index) {
            ::close(connections_[*index]->client);
            ::close(connections_[*index]->server);
            connections_.erase(connections_.begin() + static_cast<std::ptrdiff_t>(*index));
        }
        indexes.clear();
    }

    QString setting_;
    std::atomic<long long> roundTrips_{0};
    std::atomic<bool> encrypted_{false};
    std::atomic<long long> delayMs_{0};
    std::atomic<long long> stallRequests_{0};
    std::atomic<long long> stallsDone_{0};
    std::atomic<bool> thawed_{false};
    std::atomic<bool> stop_{false};
    int listener_ = -1;
    int wake_[2] = {-1, -1};
    addrinfo* upstream_ = nullptr;
    std::vector<std::unique_ptr<relay::Connection>> connections_;
    std::thread thread_;
};
