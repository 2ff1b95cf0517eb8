/*
 * Keeps one connection to an MQTT broker, publishes the cache's readings over it and turns
 * incoming set messages into writes. The worker in Run connects, greets and publishes; Paho's
 * callbacks report on the connection and deliver commands; the write sink's callbacks send the
 * answers. What these threads share lies under Impl's mutex, and the connection's callbacks leave
 * flags there for the worker's next pass. A message goes through Publish and Send to the client,
 * or through Keep into the buffer, which Flush empties oldest first. Start creates the worker, and
 * Stop is final, as nothing clears stopping again.
 */
#include "gateway/mqtt_publisher.h"

#include <MQTTAsync.h>
#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <fstream>
#include <map>
#include <mutex>
#include <sstream>
#include <thread>
#include <utility>
#include <vector>

#include "gateway/mqtt_discovery.h"
#include "gateway/mqtt_payloads.h"
#include "gateway/mqtt_topics.h"
#include "media/time_stamp.h"
#include "programs/zorlw/write_value.h"

namespace zorgateway {

// A password file wins over the environment: once one is configured, even an empty first line is
// the answer and the variable is not looked at. An empty *password with true means that there is
// none, and Connect then sends none.
bool ReadMqttPassword(const MqttConfig& config, std::string* password, std::string* error) {
    password->clear();
    if (!config.passwordFile.empty()) {
        std::ifstream in(config.passwordFile, std::ios::binary);
        if (!in) {
            *error = "cannot read the MQTT password file " + config.passwordFile;
            return false;
        }
        std::getline(in, *password);
        // getline drops the '\n' but leaves the '\r' of a file with Windows line ends, which the
        // broker would take as part of the password.
        if (!password->empty() && password->back() == '\r') {
            password->pop_back();
        }
        return true;
    }
    if (const char* env = std::getenv("ZORLW_MQTT_PASSWORD")) {
        *password = env;
    }
    return true;
}

namespace {

// The wait after a failed attempt doubles up to the maximum: 0.25, 0.5, 1, 2, 4, 8, then 15 s,
// since 16 is cut down.
constexpr int64_t kMinBackoffUs = 250'000;
constexpr int64_t kMaxBackoffUs = 15'000'000;
constexpr int kTickMs = 50;

// One message on its way: kept whole in the buffer while the broker is away.
struct Outgoing {
    std::string topic;
    std::string payload;
    bool retained = false;
    std::string correlation;  // MQTT 5 Correlation Data of the request answered
};

// What the publisher last said of one tag.
struct Published {
    bool any = false;
    int64_t readTimeUs = 0;
    int64_t atUs = 0;
    double value = 0;
    bool hasValue = false;
    int32_t lastResult = -1;
    Quality quality = Quality::kStale;
};

// 3.1.1's CONNACK return codes 1 to 5 as MQTT 5's reason codes.
constexpr int kV3Refusals[6] = {MQTTREASONCODE_SUCCESS,
                                MQTTREASONCODE_UNSUPPORTED_PROTOCOL_VERSION,
                                MQTTREASONCODE_CLIENT_IDENTIFIER_NOT_VALID,
                                MQTTREASONCODE_SERVER_UNAVAILABLE,
                                MQTTREASONCODE_BAD_USER_NAME_OR_PASSWORD,
                                MQTTREASONCODE_NOT_AUTHORIZED};

// A refusal the broker made (as opposed to a broker not reached or busy): credentials
// or a client id it will not take.
bool IsRefusal(int reasonCode) {
    switch (reasonCode) {
        case MQTTREASONCODE_CLIENT_IDENTIFIER_NOT_VALID:
        case MQTTREASONCODE_BAD_USER_NAME_OR_PASSWORD:
        case MQTTREASONCODE_NOT_AUTHORIZED:
        case MQTTREASONCODE_BANNED:
        case MQTTREASONCODE_BAD_AUTHENTICATION_METHOD:
            return true;
        default:
            return false;  // busy, unavailable, over a quota: tried again
    }
}

// Paho's spelling of the broker's URL: tcp://HOST:PORT or ssl://HOST:PORT, the port
// MQTT's own when none is given. Empty with *error for anything else.
std::string PahoUri(const std::string& url, bool* tls, std::string* error) {
    static constexpr struct {
        std::string_view scheme, paho, port;
        bool tls;
    } kSchemes[] = {{"mqtt://", "tcp://", ":1883", false}, {"mqtts://", "ssl://", ":8883", true}};
    for (const auto& s : kSchemes) {
        if (url.rfind(s.scheme, 0) != 0) {
            continue;
        }
        const std::string rest = url.substr(s.scheme.size());
        if (rest.empty() || rest.find('/') != std::string::npos || rest.front() == ':') {
            break;
        }
        *tls = s.tls;
        return std::string(s.paho) + rest +
               (rest.find(':') == std::string::npos ? std::string(s.port) : std::string());
    }
    *error = "the MQTT broker is no mqtt://HOST:PORT or mqtts://HOST:PORT: " + url;
    return "";
}

// Whether HOST:PORT of a Paho URI takes a TCP connection within a second.
bool Reachable(const std::string& uri) {
    const std::string rest = uri.substr(uri.find("://") + 3);
    const size_t colon = rest.rfind(':');
    const std::string host = rest.substr(0, colon), port = rest.substr(colon + 1);
    addrinfo hints{};
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* found = nullptr;
    if (getaddrinfo(host.c_str(), port.c_str(), &hints, &found) != 0) {
        return false;
    }
    bool ok = false;
    for (addrinfo* a = found; a != nullptr && !ok; a = a->ai_next) {
        // Non-blocking, so that connect returns at once with EINPROGRESS and poll can bound the
        // wait; a blocking connect could hang far longer on a silent host.
        const int s = socket(a->ai_family, a->ai_socktype | SOCK_NONBLOCK, a->ai_protocol);
        if (s < 0) {
            continue;
        }
        if (connect(s, a->ai_addr, a->ai_addrlen) == 0) {
            ok = true;
        } else if (errno == EINPROGRESS) {
            pollfd p{s, POLLOUT, 0};
            int error = 0;
            socklen_t n = sizeof error;
            // Writable alone does not mean connected, as a failed connect also ends the wait;
            // SO_ERROR tells the two apart. poll gives each address up to 1000 ms, and the first
            // that connects ends the loop.
            ok = poll(&p, 1, 1000) == 1 && getsockopt(s, SOL_SOCKET, SO_ERROR, &error, &n) == 0 &&
                 error == 0;
        }
        close(s);
    }
    freeaddrinfo(found);
    return ok;
}

}  // namespace

// Held by shared_ptr because the answers to writes keep a copy of that pointer: a result can
// arrive after the MqttPublisher is gone, and Publish must still find stopping to read. Paho's
// callbacks get a bare pointer instead, so the client must be destroyed before the Impl is.
struct MqttPublisher::Impl : std::enable_shared_from_this<MqttPublisher::Impl> {
    Impl(const GatewayConfig& c, const Cache& ca, WriteSink w, MqttCounters& co, std::string line,
         std::string pw, std::function<void(std::string_view)> l)
        : config(c),
          cache(ca),
          writes(std::move(w)),
          counters(co),
          topics(c.mqtt.prefix, line),
          password(std::move(pw)),
          log(std::move(l)) {
        if (!log) {
            log = [](std::string_view text) {
                std::fprintf(stderr, "zorlw: gateway: mqtt: %.*s\n", static_cast<int>(text.size()),
                             text.data());
            };
        }
        clientId = "zorlw-" + topics.Line();
    }

    const GatewayConfig config;
    const Cache& cache;
    WriteSink writes;
    MqttCounters& counters;
    Topics topics;
    std::string password;
    std::function<void(std::string_view)> log;
    std::string uri, clientId;
    bool tls = false;

    enum class State { kDown, kConnecting, kUp };

    // Under mutex.
    std::mutex mutex;
    std::condition_variable changed;
    MQTTAsync client = nullptr;
    State state = State::kDown;
    std::atomic<bool> v5{true};  // read unlocked by the senders
    bool stopping = false;
    bool firstDone = false;  // the first attempt has an outcome
    bool firstOk = false;    // ...and it connected
    bool firstRefused = false;
    std::string firstReason;
    std::string tlsError;  // what the TLS layer last said
    int64_t nextAttemptUs = 0;
    int64_t backoffUs = kMinBackoffUs;
    bool justConnected = false;  // the worker has the connection's first messages to send
    bool rediscover = false;     // Home Assistant asked for discovery again
    std::deque<Outgoing> buffer;
    bool saidV3 = false;
    bool saidDown = false;
    bool saidRefused = false;

    std::thread worker;

    // The worker's own.
    std::vector<Published> published;
    uint64_t seenVersion = 0;
    uint64_t lastSweeps = UINT64_MAX;
    int64_t lastSnapshotUs = 0;
    int64_t lastHealthUs = 0;

    // ---- sending ----

    // Hands a message to the broker, or keeps it when the broker is away.
    void Publish(Outgoing m) {
        {
            // Stopped: a write answered after the stop (the line owner's "stopping") has
            // no one to go to, and is no message made.
            std::lock_guard lock(mutex);
            if (stopping) {
                return;
            }
        }
        // Counted only past the check above, so an answer that comes after the stop does not touch
        // counters, a reference whose owner may be gone by then.
        counters.produced++;
        Send(std::move(m), false);
    }

    void Keep(Outgoing m, bool front) {
        // Under mutex.
        if (config.mqtt.bufferMessages <= 0) {
            counters.dropped++;
            return;
        }
        // Full: the oldest gives way. With a limit of 3 and a, b, c waiting, d leaves b, c, d,
        // with one more dropped and waiting still at 3.
        if (buffer.size() >= static_cast<size_t>(config.mqtt.bufferMessages)) {
            buffer.pop_front();
            counters.dropped++;
            counters.waiting--;
        }
        if (!front) {
            counters.buffered++;
        }
        front ? buffer.push_front(std::move(m)) : buffer.push_back(std::move(m));
        counters.waiting++;
    }

    // false: kept for later.
    bool Send(Outgoing m, bool retry) {
        // retry marks a message that Flush has just taken from the front: it may pass those still
        // waiting and goes back to the front when it cannot be sent. A new message has to queue
        // behind them.
        MQTTAsync c = nullptr;
        {
            std::lock_guard lock(mutex);
            if (state != State::kUp || stopping || (!buffer.empty() && !retry)) {
                // Behind what waits already, so that the order holds.
                if (!stopping) {
                    Keep(std::move(m), retry);
                }
                return false;
            }
            // Copied out so that the lock is not held during the call into Paho, whose callbacks
            // take the same mutex.
            c = client;
        }
        MQTTAsync_message msg = MQTTAsync_message_initializer;
        // Points into m, as the correlation below does, so m must stay whole until sendMessage has
        // returned; Paho makes its own copies.
        msg.payload = m.payload.data();
        msg.payloadlen = static_cast<int>(m.payload.size());
        msg.qos = config.mqtt.qos;
        msg.retained = m.retained ? 1 : 0;
        MQTTProperties props = MQTTProperties_initializer;
        if (v5 && !m.correlation.empty()) {
            MQTTProperty p;
            p.identifier = MQTTPROPERTY_CODE_CORRELATION_DATA;
            p.value.data.data = m.correlation.data();
            p.value.data.len = static_cast<int>(m.correlation.size());
            MQTTProperties_add(&props, &p);
            msg.properties = props;
        }
        MQTTAsync_responseOptions ro = MQTTAsync_responseOptions_initializer;
        const int rc = MQTTAsync_sendMessage(c, m.topic.c_str(), &msg, &ro);
        MQTTProperties_free(&props);
        // Success means that the client has taken the message, not that the broker has it.
        if (rc == MQTTASYNC_SUCCESS) {
            counters.published++;
            return true;
        }
        std::lock_guard lock(mutex);
        if (!stopping) {
            // To the front: a message from Flush came from there, and a new one got this far only
            // by finding the buffer empty.
            Keep(std::move(m), true);
        }
        return false;
    }

    // Sends what the buffer holds, oldest first, while the broker is there.
    void Flush() {
        for (;;) {
            Outgoing m;
            {
                std::lock_guard lock(mutex);
                if (state != State::kUp || buffer.empty()) {
                    return;
                }
                m = std::move(buffer.front());
                buffer.pop_front();
                counters.waiting--;
            }
            // A message the client would not take waits for the next tick, not for a spin.
            if (!Send(std::move(m), true)) {
                return;
            }
        }
    }

    // ---- the connection ----

    static int OnTlsError(const char* str, size_t len, void* context) {
        auto* self = static_cast<Impl*>(context);
        std::lock_guard lock(self->mutex);
        self->tlsError.assign(str, len);
        while (!self->tlsError.empty() &&
               (self->tlsError.back() == '\n' || self->tlsError.back() == '\r')) {
            self->tlsError.pop_back();
        }
        return 0;
    }

    bool Create(std::string* error) {
        MQTTAsync_createOptions co = MQTTAsync_createOptions_initializer5;
        // The protocol version is fixed when the client is made, so v5 must be settled before this
        // runs; falling back to 3.1.1 needs a new client.
        if (!v5) {
            co = MQTTAsync_createOptions_initializer;
            co.MQTTVersion = MQTTVERSION_3_1_1;
        }
        MQTTAsync c = nullptr;
        const int rc = MQTTAsync_createWithOptions(&c, uri.c_str(), clientId.c_str(),
                                                   MQTTCLIENT_PERSISTENCE_NONE, nullptr, &co);
        if (rc != MQTTASYNC_SUCCESS) {
            *error = std::string("cannot make the MQTT client: ") + MQTTAsync_strerror(rc);
            return false;
        }
        MQTTAsync_setCallbacks(c, this, &Impl::OnLost, &Impl::OnMessage, nullptr);
        client = c;
        return true;
    }

    // Begins an attempt and returns; the outcome comes later through Connected or Failed, from
    // Paho's callbacks. Only an attempt that cannot even begin calls Failed from here. Start makes
    // the first attempt on its own thread, the worker the later ones.
    void Connect() {
        const std::string status = topics.Status();
        MQTTAsync_willOptions will = MQTTAsync_willOptions_initializer;
        will.topicName = status.c_str();
        will.message = "offline";
        // The broker publishes the will when the connection breaks without a disconnect. It is
        // retained, so that a client subscribing later also finds the line offline.
        will.retained = 1;
        will.qos = config.mqtt.qos;
        MQTTAsync_connectOptions co = MQTTAsync_connectOptions_initializer5;
        if (v5) {
            // No session is kept at the broker, so Greet has to subscribe anew at each connection.
            co.cleanstart = 1;
            co.onSuccess5 = &Impl::OnConnected5;
            co.onFailure5 = &Impl::OnConnectFailed5;
        } else {
            co = MQTTAsync_connectOptions_initializer;
            co.MQTTVersion = MQTTVERSION_3_1_1;
            co.cleansession = 1;
            co.onSuccess = &Impl::OnConnected3;
            co.onFailure = &Impl::OnConnectFailed3;
        }
        // By MQTT's rule the broker gives up on a silent client after one and a half times this,
        // 30 s, and then sends the will. The connect timeout of 10 s stays below the 15 s that
        // Start waits.
        co.keepAliveInterval = 20;
        co.connectTimeout = 10;
        co.context = this;
        co.will = &will;
        if (!config.mqtt.user.empty()) {
            co.username = config.mqtt.user.c_str();
        }
        if (!password.empty()) {
            co.password = password.c_str();
        }
        MQTTAsync_SSLOptions ssl = MQTTAsync_SSLOptions_initializer;
        if (tls) {
            ssl.enableServerCertAuth = 1;
            ssl.verify = 1;
            if (!config.mqtt.caFile.empty()) {
                ssl.trustStore = config.mqtt.caFile.c_str();
            }
            if (!config.mqtt.certFile.empty()) {
                ssl.keyStore = config.mqtt.certFile.c_str();
            }
            if (!config.mqtt.keyFile.empty()) {
                ssl.privateKey = config.mqtt.keyFile.c_str();
            }
            ssl.ssl_error_cb = &Impl::OnTlsError;
            ssl.ssl_error_context = this;
            co.ssl = &ssl;
        }
        MQTTAsync c;
        {
            std::lock_guard lock(mutex);
            // Set before the call, because the callback can come before MQTTAsync_connect returns
            // and its state would be overwritten. The last attempt's TLS text must go too, or
            // Failed would take this attempt for a refusal.
            state = State::kConnecting;
            tlsError.clear();
            c = client;
        }
        const int rc = MQTTAsync_connect(c, &co);
        if (rc != MQTTASYNC_SUCCESS) {
            Failed(0, std::string("cannot connect: ") + MQTTAsync_strerror(rc));
        }
    }

    // Runs in Paho's callback, so it records the state and logs; the greeting's messages are left
    // to the worker through justConnected.
    void Connected() {
        {
            std::lock_guard lock(mutex);
            state = State::kUp;
            backoffUs = kMinBackoffUs;
            justConnected = true;
            saidDown = saidRefused = false;
            if (!firstDone) {
                firstDone = firstOk = true;
            }
        }
        counters.connects++;
        counters.connected = true;
        log("connected to " + config.mqtt.url + " as " + clientId + (v5 ? "" : " (MQTT 3.1.1)"));
        changed.notify_all();
    }

    // Ends an attempt: sets the time of the next one, or asks for a 3.1.1 client. A reasonCode of
    // 0 means that the broker gave no reason. It must be called without the mutex, which it takes
    // itself.
    void Failed(int reasonCode, std::string reason) {
        // The broker took the connection and then ended the handshake: it did not accept
        // this client's certificate (or the lack of one). Asked before the lock: it
        // takes up to a second.
        const bool handshakeEnded = tls && !IsRefusal(reasonCode) && Reachable(uri);
        bool first = false, fallBack = false, say = false;
        {
            std::lock_guard lock(mutex);
            state = State::kDown;
            if (!tlsError.empty()) {
                reason += " (TLS: " + tlsError + ")";
            } else if (handshakeEnded) {
                tlsError = "the broker ended the handshake";
                reason +=
                    " (TLS: the broker ended the handshake; is the client certificate one it "
                    "accepts?)";
            }
            // A broker that speaks only 3.1.1 answers a version it does not know; the
            // client is made again for the older protocol by the worker.
            fallBack = v5 && (reasonCode == MQTTREASONCODE_UNSUPPORTED_PROTOCOL_VERSION ||
                              reason.find("MQTT version") != std::string::npos);
            if (fallBack) {
                // Not counted as a refusal or as the first outcome: Start sees recreate instead,
                // and with 0 as the time the worker connects again on its next pass without a
                // wait.
                v5 = false;
                recreate = true;
                nextAttemptUs = 0;
            } else {
                // A TLS failure counts as refused too, so at the first attempt it makes Start fail
                // instead of leaving the worker to try again.
                const bool refused = IsRefusal(reasonCode) || !tlsError.empty();
                if (refused) {
                    counters.refusals++;
                }
                if (!firstDone) {
                    firstDone = first = true;
                    firstRefused = refused;
                    firstReason = reason;
                }
                nextAttemptUs = zorhealth::NowUnixMicros() + backoffUs;
                backoffUs = std::min(backoffUs * 2, kMaxBackoffUs);
                // Said once an outage, not at every attempt; a refusal once more, as it
                // is the broker's word on this gateway's credentials.
                say = !first && (refused ? !saidRefused : !saidDown);
                saidDown = true;
                saidRefused = saidRefused || refused;
            }
        }
        if (say) {
            log("broker " + config.mqtt.url + " not connected: " + reason + "; trying again");
        }
        changed.notify_all();
    }
    bool recreate = false;

    static void OnConnected5(void* context, MQTTAsync_successData5*) {
        static_cast<Impl*>(context)->Connected();
    }
    static void OnConnected3(void* context, MQTTAsync_successData*) {
        static_cast<Impl*>(context)->Connected();
    }
    static void OnConnectFailed5(void* context, MQTTAsync_failureData5* r) {
        // A CONNACK that refused carries its reason code in code: MQTT 5's own (0x80 and
        // up), or 3.1.1's return code from a broker that answered in its own version.
        int code = r ? r->reasonCode : 0;
        // The number may be in r->code instead. 1 to 5 are 3.1.1 return codes, so 3 becomes server
        // unavailable and 5 not authorized; a higher one is taken as MQTT 5's own. A negative one
        // is Paho's error, not the broker's, and code stays 0.
        if (r && code == 0 && r->code > 0) {
            code = r->code <= 5 ? kV3Refusals[r->code] : r->code;
        }
        std::string reason = code != 0 ? MQTTReasonCode_toString(static_cast<MQTTReasonCodes>(code))
                             : r && r->message ? r->message
                                               : MQTTAsync_strerror(r ? r->code : -1);
        static_cast<Impl*>(context)->Failed(code, reason);
    }
    static void OnConnectFailed3(void* context, MQTTAsync_failureData* r) {
        int code = 0;
        std::string reason = r && r->message ? r->message : MQTTAsync_strerror(r ? r->code : -1);
        if (r && r->code >= 2 && r->code <= 5) {
            code = kV3Refusals[r->code];
            reason = MQTTReasonCode_toString(static_cast<MQTTReasonCodes>(code));
        }
        static_cast<Impl*>(context)->Failed(code, reason);
    }

    // Reached when a standing connection breaks; a failed attempt goes to Failed instead.
    // Connected has reset the wait, so the first new attempt is due after 0.25 s. From here on
    // Send puts new messages into the buffer.
    static void OnLost(void* context, char* cause) {
        auto* self = static_cast<Impl*>(context);
        {
            std::lock_guard lock(self->mutex);
            self->state = State::kDown;
            self->nextAttemptUs = zorhealth::NowUnixMicros() + self->backoffUs;
            self->saidDown = true;
        }
        self->counters.connected = false;
        self->log("lost the broker " + self->config.mqtt.url + ": " +
                  (cause ? cause : "connection closed") + "; keeping messages until it is back");
        self->changed.notify_all();
    }

    // Every connection starts afresh at the broker: the set topics are subscribed again
    // (only MQTT 5 says that a message was retained), the status says online, the
    // discovery is sent again, and the buffer follows.
    void Greet() {
        MQTTAsync c;
        {
            std::lock_guard lock(mutex);
            c = client;
        }
        if (v5) {
            MQTTAsync_responseOptions ro = MQTTAsync_responseOptions_initializer;
            // noLocal keeps our own clearing of a retained set message from coming back to us.
            // retainAsPublished leaves the retain flag on a message that is published with it
            // while we are subscribed; without it such a message would look like a plain one.
            ro.subscribeOptions.noLocal = 1;
            ro.subscribeOptions.retainAsPublished = 1;
            ro.onSuccess5 = &Impl::OnSubscribed5;
            ro.onFailure5 = &Impl::OnSubscribeFailed5;
            ro.context = this;
            const std::string filter = topics.SetFilter();
            const int rc = MQTTAsync_subscribe(c, filter.c_str(), config.mqtt.qos, &ro);
            if (rc != MQTTASYNC_SUCCESS) {
                log(std::string("cannot subscribe to the set topics: ") + MQTTAsync_strerror(rc));
            }
        } else if (!saidV3) {
            saidV3 = true;
            // Nothing was subscribed, but Start may be waiting for this flag and should not wait
            // its full 10 s.
            Subscribed();
            log("the broker speaks MQTT 3.1.1 only, which cannot tell a retained set message "
                "from a new one: no commands are taken");
        }
        if (config.mqtt.haDiscovery) {
            MQTTAsync_responseOptions ro = MQTTAsync_responseOptions_initializer;
            if (v5) {
                ro.subscribeOptions.noLocal = 1;
            }
            MQTTAsync_subscribe(c, kHaStatusTopic, config.mqtt.qos, &ro);
        }
        // Before the status, because Publish queues a message behind a buffer that is not empty.
        Flush();
        Publish({topics.Status(), "online", true, {}});
        if (config.mqtt.haDiscovery) {
            Discover();
        }
        PublishHealth(zorhealth::NowUnixMicros());
    }

    void Subscribed() {
        {
            std::lock_guard lock(mutex);
            subscribed = true;
        }
        changed.notify_all();
    }
    static void OnSubscribed5(void* context, MQTTAsync_successData5*) {
        static_cast<Impl*>(context)->Subscribed();
    }
    static void OnSubscribeFailed5(void* context, MQTTAsync_failureData5* r) {
        auto* self = static_cast<Impl*>(context);
        self->log(std::string("the broker refused the subscription to the set topics: ") +
                  (r ? MQTTReasonCode_toString(r->reasonCode) : "no reason"));
        // Refused counts as answered: Start waits for an answer, not for a yes.
        self->Subscribed();
    }
    bool subscribed = false;  // the set topics' first subscription is answered

    void Discover() {
        for (const DiscoveryMessage& d :
             DiscoveryMessages(topics, config, cache.Tags(), TakesCommands())) {
            Publish({d.topic, d.payload, true, {}});
        }
    }

    bool TakesCommands() const { return v5; }

    // ---- commands ----

    static int OnMessage(void* context, char* topicName, int topicLen, MQTTAsync_message* m) {
        // What is needed is copied first, because the message and the topic are ours to free and
        // are gone before Command runs. Returning 1 tells Paho that the message has been dealt
        // with.
        auto* self = static_cast<Impl*>(context);
        const std::string topic = topicLen > 0
                                      ? std::string(topicName, static_cast<size_t>(topicLen))
                                      : std::string(topicName);
        const std::string payload(static_cast<const char*>(m->payload),
                                  static_cast<size_t>(m->payloadlen));
        std::string responseTopic, correlation;
        if (MQTTProperty* p =
                MQTTProperties_getProperty(&m->properties, MQTTPROPERTY_CODE_RESPONSE_TOPIC)) {
            responseTopic.assign(p->value.data.data, static_cast<size_t>(p->value.data.len));
        }
        if (MQTTProperty* p =
                MQTTProperties_getProperty(&m->properties, MQTTPROPERTY_CODE_CORRELATION_DATA)) {
            correlation.assign(p->value.data.data, static_cast<size_t>(p->value.data.len));
        }
        const bool retained = m->retained != 0;
        MQTTAsync_freeMessage(&m);
        MQTTAsync_free(topicName);
        self->Command(topic, payload, retained, responseTopic, correlation);
        return 1;
    }

    // Takes one set message from its arrival to its answer. The checks go from the message to its
    // target to its value, and the first that fails sends its reason; a request that passes them
    // all goes to the write sink and is answered when its result comes. commands counts each
    // message that gets past the silent returns, rejected those turned down here.
    void Command(const std::string& topic, const std::string& payload, bool retained,
                 const std::string& responseTopic, const std::string& correlation) {
        if (topic == kHaStatusTopic) {
            if (payload == "online") {
                std::lock_guard lock(mutex);
                rediscover = true;
            }
            return;
        }
        SetTarget target;
        // Dropped without an answer when the topic is no set topic. What passes may still have a
        // null op, with a reason that is sent back further down.
        if (!topics.ParseSet(topic, &target)) {
            return;
        }
        // An empty retained message is a retained set being cleared: nothing to answer.
        if (retained && payload.empty()) {
            return;
        }
        counters.commands++;
        // Holds its data by value and the Impl by shared_ptr, because the sink may call it after
        // this function has returned. The answer goes to the response topic the sender named, or
        // else to the result topic made from the set topic, and gives the correlation data back.
        auto answer = [self = shared_from_this(),
                       replyTo = responseTopic.empty() ? Topics::Result(topic) : responseTopic,
                       correlation](const std::optional<std::string>& id, SetOutcome outcome,
                                    std::string_view written, std::string_view detail) {
            self->Publish(
                {replyTo, SetResultPayload(id, outcome, written, detail), false, correlation});
        };
        SetRequest request;
        std::string why;
        // Parsed before the retained test, so that the rejection can carry the request's id.
        const bool parsed = ParseSetPayload(payload, &request, &why);
        auto reject = [&](const std::string& reason) {
            counters.rejected++;
            answer(request.id, SetOutcome::kRejected, {}, reason);
        };
        if (retained) {
            // A broker replaying an old command must not move a setpoint: answered, and
            // cleared so that it is not replayed again.
            reject("retained");
            Publish({topic, {}, true, {}});
            return;
        }
        if (!parsed) {
            reject("malformed: " + why);
            return;
        }
        if (target.op == nullptr) {
            reject(target.reason);
            return;
        }
        if (std::find(config.line.feeders.begin(), config.line.feeders.end(), target.feeder) ==
            config.line.feeders.end()) {
            reject("feeder " + std::to_string(target.feeder) + " is not on this gateway");
            return;
        }
        if (config.readOnly) {
            reject("read-only gateway");
            return;
        }
        // A command carries no value: one that was sent is ignored and 0 goes into the request.
        const bool command = target.op->tagKind == ZOR_KIND_COMMAND;
        if (!command) {
            if (!request.hasValue) {
                reject("malformed: no value");
                return;
            }
            std::string range;
            if (!InFrame(*target.op, request.value, &range)) {
                reject(range);
                return;
            }
        }
        WriteRequest w;
        w.feeder = target.feeder;
        w.op = target.op;
        w.value = command ? 0 : request.value;
        const std::optional<std::string> id = request.id;
        // The two results tested below are rejected here; with any other the answer is left to
        // this callback. It holds copies of answer and id, as both locals may be gone by then.
        const Submitted s = writes(w, [answer, id](const WriteResult& r) {
            answer(id, OutcomeOf(r), r.written, r.detail);
        });
        if (s == Submitted::kQueueFull) {
            reject("the write queue is full");
        } else if (s == Submitted::kReadOnly) {
            reject("read-only gateway");
        }
    }

    // ---- the worker ----

    void Run() {
        for (;;) {
            // The flags are copied under the lock and acted on after it, because Connect, Greet
            // and Discover take the mutex themselves and it is not recursive.
            bool greet = false, connect = false, again = false, remake = false;
            // Woken by each change of the cache, so that each reading is seen; the
            // connection's own news waits at most a tick.
            seenVersion = cache.WaitNewer(seenVersion, std::chrono::milliseconds(kTickMs));
            {
                std::unique_lock lock(mutex);
                // Looked at once a pass, so after Stop the worker ends within about a tick, plus
                // whatever the pass in hand still needs.
                if (stopping) {
                    return;
                }
                const int64_t now = zorhealth::NowUnixMicros();
                if (state == State::kDown && now >= nextAttemptUs) {
                    connect = true;
                    // Taken only together with connect, so that the new client is in place before
                    // Connect uses it.
                    remake = recreate;
                    recreate = false;
                }
                greet = std::exchange(justConnected, false);
                again = std::exchange(rediscover, false);
            }
            if (remake) {
                std::string error;
                MQTTAsync old;
                {
                    std::lock_guard lock(mutex);
                    old = client;
                    client = nullptr;
                }
                MQTTAsync_destroy(&old);
                if (!Create(&error)) {
                    log(error);
                    return;
                }
            }
            if (connect) {
                Connect();
            }
            if (greet) {
                Greet();
            }
            if (again && config.mqtt.haDiscovery) {
                Discover();
            }
            // Before Tick, so that what has waited goes out first and new readings need not queue
            // behind it.
            Flush();
            Tick(zorhealth::NowUnixMicros());
        }
    }

    void PublishHealth(int64_t now) {
        lastHealthUs = now;
        Publish({topics.Health(), HealthPayload(cache.Line(), counters, now), true, {}});
    }

    const TagConfig* TagSettings(const TagState& t) const {
        for (const TagConfig& c : config.line.tags) {
            if (c.tag == t.tag) {
                return &c;
            }
        }
        return nullptr;
    }

    // Whether the tag says something its last message did not.
    bool Due(const TagState& t, Quality q, const Published& p, int64_t now) const {
        if (t.readTimeUs == 0) {
            return false;  // never read: nothing to say yet
        }
        // These reasons need no new reading: nothing published yet, a changed quality, such as a
        // value gone stale, or the longest silence reached.
        if (!p.any || q != p.quality ||
            now - p.atUs >= int64_t{config.mqtt.maxIntervalS} * 1000000) {
            return true;
        }
        if (t.readTimeUs == p.readTimeUs) {
            return false;
        }
        const TagConfig* c = TagSettings(t);
        const double deadband = c ? c->deadband : 0;
        // A change between good and failed, or between a value and none, passes whatever the
        // deadband; without a deadband each new reading is sent.
        if (deadband <= 0 || (t.lastResult > 0) != (p.lastResult > 0) || t.hasValue != p.hasValue) {
            return true;
        }
        // Measured from the last published value, not from the last reading, so slow drift still
        // gets through: with 12 published and a deadband of 0.5, 12.4 waits and 12.5 is sent.
        return std::fabs(t.value - p.value) >= deadband;
    }

    void Tick(int64_t now) {
        const std::vector<TagState> tags = cache.Tags();
        // published[i] belongs to tags[i], so this counts on the cache giving its tags in the same
        // order each time.
        published.resize(tags.size());
        for (size_t i = 0; i < tags.size(); ++i) {
            const TagState& t = tags[i];
            if (t.op == nullptr) {
                continue;
            }
            const Quality q = cache.QualityOf(t, now);
            Published& p = published[i];
            if (!Due(t, q, p, now)) {
                continue;
            }
            const TagConfig* c = TagSettings(t);
            Publish({topics.Tag(t.feeder, *t.op), TagPayload(t, q, c ? c->unit : ""), true, {}});
            // Noted even when the message only went into the buffer, so that during an outage the
            // same reading is not put there again at every tick.
            p = {true, t.readTimeUs, now, t.value, t.hasValue, t.lastResult, q};
        }
        const LineState line = cache.Line();
        if (line.sweeps != lastSweeps ||
            now - lastSnapshotUs >= int64_t{config.mqtt.maxIntervalS} * 1000000) {
            lastSweeps = line.sweeps;
            lastSnapshotUs = now;
            Snapshots(tags, now);
        }
        if (now - lastHealthUs >= int64_t{config.mqtt.healthIntervalS} * 1000000) {
            PublishHealth(now);
        }
    }

    void Snapshots(const std::vector<TagState>& tags, int64_t now) {
        for (int feeder : config.line.feeders) {
            std::vector<SnapshotTag> of;
            std::vector<std::string> units;
            for (const TagState& t : tags) {
                // Tags that were never read are left out, and a feeder with none left sends no
                // snapshot.
                if (t.feeder == feeder && t.op != nullptr && t.readTimeUs != 0) {
                    const TagConfig* c = TagSettings(t);
                    // Holds a pointer into tags and a view of the config's unit; both outlive the
                    // payload built below.
                    of.push_back({&t, cache.QualityOf(t, now), c ? c->unit : std::string_view()});
                }
            }
            if (!of.empty()) {
                Publish({topics.Feeder(feeder), SnapshotPayload(feeder, now, of), true, {}});
            }
        }
    }

    // Whether the write frame can carry the value: a Float field of nine characters with
    // its point among them, an Unsigned16 field of five digits.
    static bool InFrame(const zor::Operation& op, double v, std::string* why) {
        if (op.dataType == ZOR_TYPE_UNSIGNED16) {
            // The floor test turns away fractions such as 1.5, and NaN as well, which gets past
            // the two range tests because it compares false.
            if (v < 0 || v > 65535 || v != std::floor(v)) {
                *why = "out of range: " + std::string(op.name) + " takes a whole number 0 to 65535";
                return false;
            }
            return true;
        }
        // The frame's own rule, as the driver builds it: what it cannot format in nine
        // characters it refuses.
        if (!std::isfinite(v) || zorlw::TravellingText(static_cast<float>(v)).empty()) {
            *why = "out of range: " + std::string(op.name) + ": " + zorlw::kFrameLimit;
            return false;
        }
        return true;
    }
};

MqttPublisher::MqttPublisher(const GatewayConfig& config, const Cache& cache, WriteSink writes,
                             MqttCounters& counters, std::string line, std::string password,
                             std::function<void(std::string_view)> log)
    : impl_(std::make_shared<Impl>(config, cache, std::move(writes), counters, std::move(line),
                                   std::move(password), std::move(log))) {}

MqttPublisher::~MqttPublisher() {
    Stop();
}

// Checks the settings and the files, makes the client and tries to connect once, then starts the
// worker. A broker that is not reached is no error, as the worker goes on trying; one that refuses
// is. Until the worker exists the attempts are made from this thread alone.
bool MqttPublisher::Start(std::string* error, MqttStartError* why) {
    *why = MqttStartError::kNone;
    Impl& s = *impl_;
    s.uri = PahoUri(s.config.mqtt.url, &s.tls, error);
    if (s.uri.empty()) {
        *why = MqttStartError::kSetting;
        return false;
    }
    for (const std::string* file :
         {&s.config.mqtt.caFile, &s.config.mqtt.certFile, &s.config.mqtt.keyFile}) {
        if (!file->empty() && !std::ifstream(*file)) {
            *error = "cannot read " + *file;
            *why = MqttStartError::kUnreadable;
            return false;
        }
    }
    if (s.config.mqtt.certFile.empty() != s.config.mqtt.keyFile.empty()) {
        *error = "--mqtt-cert and --mqtt-key go together";
        *why = MqttStartError::kSetting;
        return false;
    }
    if (!s.Create(error)) {
        *why = MqttStartError::kClient;
        return false;
    }
    s.Connect();
    {
        std::unique_lock lock(s.mutex);
        // The client's own connect timeout bounds this; the margin is for the callback.
        s.changed.wait_for(lock, std::chrono::seconds(15),
                           [&] { return s.firstDone || s.recreate; });
        if (s.recreate) {
            // A 3.1.1 broker: the worker makes the client again and connects.
        } else if (s.firstDone && s.firstRefused) {
            *error =
                "the broker " + s.config.mqtt.url + " refused the connection: " + s.firstReason;
            *why = MqttStartError::kRefused;
            lock.unlock();
            // Unlocked first, because a callback still running may want the mutex.
            // MQTTAsync_destroy also sets s.client to null, by which a later Stop sees that there
            // is nothing to close.
            MQTTAsync_destroy(&s.client);
            return false;
        } else if (!s.firstOk) {
            const std::string why = s.firstDone ? s.firstReason : "no answer";
            lock.unlock();
            s.log("broker " + s.config.mqtt.url + " not reached: " + why +
                  "; trying again, keeping messages until it is there");
            lock.lock();
            s.saidDown = true;
        }
    }
    s.worker = std::thread([self = impl_] { self->Run(); });
    // Connected at once: commands are taken from the moment Start returns.
    std::unique_lock lock(s.mutex);
    // Up does not mean subscribed yet: the worker has to greet the broker and the answer comes
    // back through a callback. After 10 s Start returns true all the same.
    if (s.state == Impl::State::kUp) {
        s.changed.wait_for(lock, std::chrono::seconds(10), [&] { return s.subscribed; });
    }
    return true;
}

// Keeps a fixed order: mark stopping, join the worker, say offline, disconnect, destroy the
// client. The worker goes before the offline message so that nothing it sends can follow it. A
// second call returns at once, so the destructor can follow an explicit Stop.
void MqttPublisher::Stop() {
    Impl& s = *impl_;
    MQTTAsync c;
    bool up;
    {
        std::lock_guard lock(s.mutex);
        if (s.stopping) {
            return;
        }
        s.stopping = true;
        c = s.client;
        up = s.state == Impl::State::kUp;
    }
    s.changed.notify_all();
    if (s.worker.joinable()) {
        s.worker.join();
    }
    if (c == nullptr) {
        return;
    }
    // Sent straight to Paho, since Publish drops messages once stopping is set. It is needed
    // because an ordinary disconnect makes the broker discard the will, and the retained status
    // would go on saying online.
    if (up) {
        MQTTAsync_message msg = MQTTAsync_message_initializer;
        msg.payload = const_cast<char*>("offline");
        msg.payloadlen = 7;
        msg.qos = s.config.mqtt.qos;
        msg.retained = 1;
        MQTTAsync_responseOptions ro = MQTTAsync_responseOptions_initializer;
        const std::string status = s.topics.Status();
        if (MQTTAsync_sendMessage(c, status.c_str(), &msg, &ro) == MQTTASYNC_SUCCESS) {
            s.counters.produced++;
            s.counters.published++;
            MQTTAsync_waitForCompletion(c, ro.token, 2000);
        }
        MQTTAsync_disconnectOptions d = MQTTAsync_disconnectOptions_initializer5;
        if (!s.v5) {
            d = MQTTAsync_disconnectOptions_initializer;
        }
        d.timeout = 1000;
        MQTTAsync_disconnect(c, &d);
        // 40 turns of 25 ms wait about 1 s at most, as long as the disconnect's own timeout, for
        // the connection to close before the client is destroyed.
        for (int i = 0; i < 40 && MQTTAsync_isConnected(c); ++i) {
            std::this_thread::sleep_for(std::chrono::milliseconds(25));
        }
    }
    s.counters.connected = false;
    {
        std::lock_guard lock(s.mutex);
        s.client = nullptr;
    }
    MQTTAsync_destroy(&c);
}

std::string MqttPublisher::Base() const {
    return impl_->topics.Base();
}

bool MqttPublisher::TakesCommands() const {
    // The answer can turn from true to false while the gateway runs, when the broker turns out to
    // speak only 3.1.1; nothing turns it back.
    std::lock_guard lock(impl_->mutex);
    return impl_->v5;
}

}  // namespace zorgateway
