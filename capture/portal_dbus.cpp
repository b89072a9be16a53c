/*
 * Asks the XDG desktop portal over the D-Bus session bus for a screen cast and keeps what is
 * needed to read it from PipeWire. StartPortalSession opens the bus, and Run reads the portal's
 * properties, then creates the session, selects sources, starts the stream and opens the PipeWire
 * connection, in that order, since the later calls name the session made by the first. The first
 * three of these steps go through Call, which sends the method and blocks until the matching
 * signal fills a Response; ReadDict unpacks the results.
 */
#include <fcntl.h>
#include <systemd/sd-bus.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <string>

#include "capture/portal_dbus_internal.h"

namespace vantrel::quimbro {
namespace {

constexpr const char* kPortalName = "org.freedesktop.portal.Desktop";
constexpr const char* kPortalPath = "/org/freedesktop/portal/desktop";
constexpr const char* kScreenCast = "org.freedesktop.portal.ScreenCast";
constexpr std::uint64_t kCallTimeoutUs = 25'000'000;  // a method call's own answer

// Portal answers of the Response signal.
constexpr std::uint32_t kResponseSuccess = 0;
constexpr std::uint32_t kResponseCancelled = 1;

struct BusDeleter {
    void operator()(sd_bus* bus) const { sd_bus_flush_close_unref(bus); }
};
using BusPtr = std::unique_ptr<sd_bus, BusDeleter>;

struct MessageDeleter {
    void operator()(sd_bus_message* m) const { sd_bus_message_unref(m); }
};
using MessagePtr = std::unique_ptr<sd_bus_message, MessageDeleter>;

struct SlotDeleter {
    // Dropping the slot ends the signal subscription, so OnResponse cannot write into a Response
    // that has gone out of scope.
    void operator()(sd_bus_slot* s) const { sd_bus_slot_unref(s); }
};
using SlotPtr = std::unique_ptr<sd_bus_slot, SlotDeleter>;

// Frees the strings that sd-bus may store in an error, whichever way the function returns. Copying
// is off, since two owners would free the same strings.
class CBusError {
public:
    CBusError() = default;
    ~CBusError() { sd_bus_error_free(&m_Error); }
    CBusError(const CBusError&) = delete;
    CBusError& operator=(const CBusError&) = delete;
    sd_bus_error* get() { return &m_Error; }
    bool Is(const char* name) const { return sd_bus_error_has_name(&m_Error, name) != 0; }
    // Prefers the message that came with the error, then the error's name, then the errno text.
    // The errno may have either sign, so -110 and 110 read the same.
    std::string Text(int r) const {
        if (m_Error.message != nullptr) return m_Error.message;
        if (m_Error.name != nullptr) return m_Error.name;
        return std::strerror(r < 0 ? -r : r);
    }

private:
    sd_bus_error m_Error = SD_BUS_ERROR_NULL;
};

// What a Response signal brought. The results are kept as the signal message,
// read after the wait.
struct Response {
    bool received = false;
    std::uint32_t code = 2;
    MessagePtr message;  // positioned at the results a{sv}
};

// Runs inside sd_bus_process, called from the loop in Call. Reading the code moves the message on
// to the results, and the added reference keeps it alive at that position after sd-bus drops its
// own. A code that cannot be read counts as 2, a failure.
int OnResponse(sd_bus_message* m, void* userdata, sd_bus_error*) {
    auto* response = static_cast<Response*>(userdata);
    std::uint32_t code = 2;
    if (sd_bus_message_read(m, "u", &code) < 0) code = 2;
    response->received = true;
    response->code = code;
    response->message.reset(sd_bus_message_ref(m));
    return 0;
}

// Reads the a{sv} at the message's position, calling `each(key, m)` with the
// message positioned inside the variant; `each` reads the value or returns
// false to have it skipped.
template <typename Each>
int ReadDict(sd_bus_message* m, Each each) {
    // When `each` returns true it must have read the whole value, because a container can be left
    // only at its end. A negative errno is returned on the first failure.
    int r = sd_bus_message_enter_container(m, 'a', "{sv}");
    if (r < 0) return r;
    while ((r = sd_bus_message_enter_container(m, 'e', "sv")) > 0) {
        const char* key = nullptr;
        if ((r = sd_bus_message_read(m, "s", &key)) < 0) return r;
        // The variant's signature, such as "s" or "a(ua{sv})", is needed to enter it, to skip it
        // and to let `each` check the type before reading.
        const char* contents = nullptr;
        if ((r = sd_bus_message_peek_type(m, nullptr, &contents)) < 0) return r;
        if ((r = sd_bus_message_enter_container(m, 'v', contents)) < 0) return r;
        if (!each(key, contents, m)) {
            if ((r = sd_bus_message_skip(m, contents)) < 0) return r;
        }
        if ((r = sd_bus_message_exit_container(m)) < 0) return r;
        if ((r = sd_bus_message_exit_container(m)) < 0) return r;
    }
    if (r < 0) return r;
    return sd_bus_message_exit_container(m);
}

// Owns the bus connection, the portal session and, until it is taken, the PipeWire descriptor. The
// getters hold the stream's values only after Run has succeeded, and StartPortalSession returns
// the object only in that case.
class CPortalSession final : public IPortalSession {
public:
    explicit CPortalSession(BusPtr bus) : m_pBus(std::move(bus)) {
        const char* unique = nullptr;
        if (sd_bus_get_unique_name(m_pBus.get(), &unique) >= 0 && unique != nullptr) {
            // ":1.42" becomes "1_42" in request paths.
            for (const char* c = unique + 1; *c != '\0'; ++c) m_strSender += *c == '.' ? '_' : *c;
        }
    }

    ~CPortalSession() override {
        if (m_hFd >= 0) ::close(m_hFd);
        // Closing the session ends the screen cast, so the object has to live as long as the
        // stream is used. The bus is still open here, because members are destroyed after this
        // body. A failed Close is ignored.
        if (!m_strSession.empty()) {
            CBusError error;
            sd_bus_call_method(m_pBus.get(), kPortalName, m_strSession.c_str(),
                               "org.freedesktop.portal.Session", "Close", error.get(), nullptr, "");
        }
    }

    std::uint32_t NodeId() const override { return m_nNode; }
    int Width() const override { return m_nWidth; }
    int Height() const override { return m_nHeight; }
    PortalCursorMode CursorMode() const override { return m_eCursorMode; }
    const std::string& RestoreToken() const override { return m_strRestoreToken; }
    int TakePipeWireFd() override {
        // The caller becomes the owner and has to close it; a second call returns -1.
        const int fd = m_hFd;
        m_hFd = -1;
        return fd;
    }

    bool Run(const PortalRequest& request, int dialogTimeoutMs, std::string& error);

private:
    bool ReadProperties(std::uint32_t& version, std::uint32_t& sources, std::uint32_t& cursors,
                        std::string& error);
    // The cursor mode to ask for: the request's where the portal offers it,
    // else another that shows the pointer, else none.
    static PortalCursorMode ChooseCursorMode(const PortalRequest& request, std::uint32_t cursors);
    // The four steps of Run, in their order; each false with `error` set.
    bool CreateSession(std::string& error);
    bool SelectSources(const PortalRequest& request, std::uint32_t version, std::uint64_t timeoutUs,
                       std::string& error);
    bool Start(std::uint64_t timeoutUs, std::string& error);
    bool OpenPipeWireRemote(std::string& error);
    // Appends the session's object path, the first argument of the calls after
    // CreateSession.
    int AppendSession(sd_bus_message* m) const;
    // Calls a ScreenCast method that answers through a Request object and
    // waits for its Response. `append` adds the arguments before the options;
    // `options` adds entries to the options a{sv} after the handle token.
    template <typename Append, typename Options>
    bool Call(const char* method, Append append, Options options, std::uint64_t timeoutUs,
              Response& response, std::string& error);
    // One sentence for a failed call to the portal.
    std::string CallFailure(const char* method, CBusError& error, int r) const;

    BusPtr m_pBus;
    std::string m_strSender;
    std::string m_strSession;  // the session's object path once created
    // Raised before each use, so each Call has a request path of its own.
    std::uint32_t m_nToken = 0;
    std::uint32_t m_nNode = 0;
    // Width and height stay 0 when the portal names no size for the stream.
    int m_nWidth = 0;
    int m_nHeight = 0;
    PortalCursorMode m_eCursorMode = PortalCursorMode::kHidden;
    std::string m_strRestoreToken;
    int m_hFd = -1;
};

// Sorts failures by D-Bus error name: no portal running, a portal without ScreenCast, no reply in
// time, and anything else as a refusal. The error's own text is appended in each case.
std::string CPortalSession::CallFailure(const char* method, CBusError& error, int r) const {
    if (error.Is(SD_BUS_ERROR_SERVICE_UNKNOWN) || error.Is(SD_BUS_ERROR_NAME_HAS_NO_OWNER))
        return "no desktop portal on the session bus (" + error.Text(r) + ")";
    if (error.Is(SD_BUS_ERROR_UNKNOWN_INTERFACE) || error.Is(SD_BUS_ERROR_UNKNOWN_METHOD) ||
        error.Is(SD_BUS_ERROR_UNKNOWN_PROPERTY) || error.Is(SD_BUS_ERROR_UNKNOWN_OBJECT))
        return "the desktop portal offers no screen cast (" + error.Text(r) + ")";
    if (error.Is(SD_BUS_ERROR_NO_REPLY))
        return std::string("the desktop portal did not answer ") + method + " (" + error.Text(r) +
               ")";
    return std::string("the desktop portal refused ") + method + " (" + error.Text(r) + ")";
}

bool CPortalSession::ReadProperties(std::uint32_t& version, std::uint32_t& sources,
                                    std::uint32_t& cursors, std::string& error) {
    struct Property {
        const char* name;
        std::uint32_t* value;
    } properties[] = {{"version", &version},
                      {"AvailableSourceTypes", &sources},
                      {"AvailableCursorModes", &cursors}};
    // As the first step of Run, this also shows whether a portal with ScreenCast is there at all,
    // before a session is created. The first failure ends the loop.
    for (const Property& p : properties) {
        CBusError e;
        const int r = sd_bus_get_property_trivial(m_pBus.get(), kPortalName, kPortalPath,
                                                  kScreenCast, p.name, e.get(), 'u', p.value);
        if (r < 0) {
            error = CallFailure("its properties", e, r);
            return false;
        }
    }
    return true;
}

template <typename Append, typename Options>
bool CPortalSession::Call(const char* method, Append append, Options options,
                          std::uint64_t timeoutUs, Response& response, std::string& error) {
    // For process 4321 the first call gives "vantrel4321_1".
    const std::string token =
        "vantrel" + std::to_string(::getpid()) + "_" + std::to_string(++m_nToken);
    // The portal builds the Request object's path from the sender's bus name and the handle token,
    // so it is known before the call: with sender 1_42 it ends in "request/1_42/vantrel4321_1".
    const std::string path = "/org/freedesktop/portal/desktop/request/" + m_strSender + "/" + token;
    // Subscribed before the call, so that a quick answer is not missed.
    sd_bus_slot* rawSlot = nullptr;
    int r =
        sd_bus_match_signal(m_pBus.get(), &rawSlot, kPortalName, path.c_str(),
                            "org.freedesktop.portal.Request", "Response", OnResponse, &response);
    SlotPtr slot(rawSlot);
    if (r < 0) {
        error = std::string("cannot listen to the desktop portal (") + std::strerror(-r) + ")";
        return false;
    }
    sd_bus_message* rawCall = nullptr;
    r = sd_bus_message_new_method_call(m_pBus.get(), &rawCall, kPortalName, kPortalPath,
                                       kScreenCast, method);
    MessagePtr call(rawCall);
    if (r >= 0) r = append(call.get());
    if (r >= 0) r = sd_bus_message_open_container(call.get(), 'a', "{sv}");
    if (r >= 0) r = sd_bus_message_append(call.get(), "{sv}", "handle_token", "s", token.c_str());
    if (r >= 0) r = options(call.get());
    if (r >= 0) r = sd_bus_message_close_container(call.get());
    if (r < 0) {
        error = std::string("cannot build the ") + method + " call (" + std::strerror(-r) + ")";
        return false;
    }
    CBusError e;
    sd_bus_message* rawReply = nullptr;
    // This reply just confirms that the request was taken; the result comes in the Response
    // signal. A signal that arrives during the call is queued by sd-bus and dispatched in the loop
    // below.
    r = sd_bus_call(m_pBus.get(), call.get(), kCallTimeoutUs, e.get(), &rawReply);
    MessagePtr reply(rawReply);
    if (r < 0) {
        error = CallFailure(method, e, r);
        return false;
    }
    // The steady clock is not moved by changes of the system time. Counting starts after the
    // reply, so this time comes on top of the wait for the reply itself.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::microseconds(timeoutUs);
    while (!response.received) {
        r = sd_bus_process(m_pBus.get(), nullptr);
        if (r < 0) {
            error = std::string("the session bus closed while waiting for ") + method;
            return false;
        }
        // Something was handled and more may be queued, so sd_bus_process runs again before any
        // wait; waiting now could sleep although the Response is already here.
        if (r > 0) continue;
        const auto now = std::chrono::steady_clock::now();
        if (now >= deadline) {
            error = std::string("no answer from the desktop portal to ") + method;
            return false;
        }
        // The wait covers just the time left, so unrelated bus traffic cannot extend the deadline.
        const auto left =
            std::chrono::duration_cast<std::chrono::microseconds>(deadline - now).count();
        r = sd_bus_wait(m_pBus.get(), static_cast<std::uint64_t>(left));
        if (r < 0 && r != -EINTR) {
            error = std::string("the session bus failed while waiting for ") + method;
            return false;
        }
    }
    if (response.code == kResponseCancelled) {
        error = "the user cancelled the screen cast dialog";
        return false;
    }
    if (response.code != kResponseSuccess) {
        error = std::string("the desktop portal could not ") + method + " (response " +
                std::to_string(response.code) + ")";
        return false;
    }
    return true;
}

bool CPortalSession::Run(const PortalRequest& request, int dialogTimeoutMs, std::string& error) {
    std::uint32_t version = 0, sources = 0, cursors = 0;
    if (!ReadProperties(version, sources, cursors, error)) return false;
    // Source types are bits: an offer of 1 and a wish for 2 share none and stop here, before any
    // dialog opens.
    if ((sources & static_cast<std::uint32_t>(request.options.source)) == 0) {
        error = std::string("the desktop portal offers no ") +
                (request.options.source == PortalSource::kWindow ? "window" : "monitor") +
                " sharing";
        return false;
    }
    m_eCursorMode = ChooseCursorMode(request, cursors);
    // The dialog may show at SelectSources or at Start, depending on the portal.
    const std::uint64_t dialogUs = static_cast<std::uint64_t>(dialogTimeoutMs) * 1000u;
    return CreateSession(error) && SelectSources(request, version, dialogUs, error) &&
           Start(dialogUs, error) && OpenPipeWireRemote(error);
}

PortalCursorMode CPortalSession::ChooseCursorMode(const PortalRequest& request,
                                                  std::uint32_t cursors) {
    if (!request.pointerVisible) return PortalCursorMode::kHidden;
    const auto offered = [cursors](PortalCursorMode mode) {
        return (cursors & static_cast<std::uint32_t>(mode)) != 0;
    };
    // The option shares its numbers with PortalCursorMode, whose values are tested as bits of
    // `cursors`.
    const auto wanted = static_cast<PortalCursorMode>(request.options.pointer);
    if (offered(wanted)) return wanted;
    // With embedded the pointer is already part of the picture; metadata leaves the drawing to the
    // reader of the stream.
    if (offered(PortalCursorMode::kEmbedded)) return PortalCursorMode::kEmbedded;
    if (offered(PortalCursorMode::kMetadata)) return PortalCursorMode::kMetadata;
    return PortalCursorMode::kHidden;  // the portal draws no pointer
}

int CPortalSession::AppendSession(sd_bus_message* m) const {
    return sd_bus_message_append(m, "o", m_strSession.c_str());
}

bool CPortalSession::CreateSession(std::string& error) {
    Response response;
    const std::string sessionToken = "vantrel_session" + std::to_string(::getpid());
    if (!Call(
            "CreateSession", [](sd_bus_message*) { return 0; },
            [&](sd_bus_message* m) {
                return sd_bus_message_append(m, "{sv}", "session_handle_token", "s",
                                             sessionToken.c_str());
            },
            kCallTimeoutUs, response, error))
        return false;
    const int r =
        ReadDict(response.message.get(), [&](const char* key, const char* type, sd_bus_message* m) {
            if (std::strcmp(key, "session_handle") != 0) return false;
            const char* value = nullptr;
            // The handle is accepted as a string or as an object path, and type[0] is the matching
            // type code for the read. The text belongs to the message, so it is copied into
            // m_strSession.
            if (std::strcmp(type, "s") == 0 || std::strcmp(type, "o") == 0) {
                if (sd_bus_message_read_basic(m, type[0], &value) >= 0 && value != nullptr)
                    m_strSession = value;
                return true;
            }
            return false;
        });
    if (r < 0 || m_strSession.empty()) {
        error = "the desktop portal created no screen cast session";
        return false;
    }
    return true;
}

bool CPortalSession::SelectSources(const PortalRequest& request, std::uint32_t version,
                                   std::uint64_t timeoutUs, std::string& error) {
    Response response;
    // persist_mode and restore_token belong to version 4 of the interface, so older portals are
    // sent neither.
    const bool persist = version >= 4 && request.options.persist != PortalPersist::kNone;
    return Call(
        "SelectSources", [this](sd_bus_message* m) { return AppendSession(m); },
        [&](sd_bus_message* m) {
            int r = sd_bus_message_append(m, "{sv}", "types", "u",
                                          static_cast<std::uint32_t>(request.options.source));
            // Asks for a single source; Start relies on this when it takes the first stream.
            if (r >= 0) r = sd_bus_message_append(m, "{sv}", "multiple", "b", 0);
            if (r >= 0 && version >= 2)
                r = sd_bus_message_append(m, "{sv}", "cursor_mode", "u",
                                          static_cast<std::uint32_t>(m_eCursorMode));
            if (r >= 0 && persist)
                r = sd_bus_message_append(m, "{sv}", "persist_mode", "u",
                                          static_cast<std::uint32_t>(request.options.persist));
            if (r >= 0 && persist && !request.restoreToken.empty())
                r = sd_bus_message_append(m, "{sv}", "restore_token", "s",
                                          request.restoreToken.c_str());
            return r;
        },
        timeoutUs, response, error);
}

bool CPortalSession::Start(std::uint64_t timeoutUs, std::string& error) {
    Response response;
    if (!Call(
            "Start",
            [this](sd_bus_message* m) {
                int r = AppendSession(m);
                if (r >= 0) r = sd_bus_message_append(m, "s", "");  // no parent window
                return r;
            },
            [](sd_bus_message*) { return 0; }, timeoutUs, response, error))
        return false;
    // Set once a node id has been read. Without one there is nothing to connect to in PipeWire, so
    // Start fails even if the portal reported success.
    bool haveStream = false;
    const int r =
        ReadDict(response.message.get(), [&](const char* key, const char* type, sd_bus_message* m) {
            // A restore token works once, so a caller that wants to restore the choice again has
            // to keep this new one.
            if (std::strcmp(key, "restore_token") == 0 && std::strcmp(type, "s") == 0) {
                const char* value = nullptr;
                if (sd_bus_message_read_basic(m, 's', &value) >= 0 && value != nullptr)
                    m_strRestoreToken = value;
                return true;
            }
            if (std::strcmp(key, "streams") != 0 || std::strcmp(type, "a(ua{sv})") != 0)
                return false;
            if (sd_bus_message_enter_container(m, 'a', "(ua{sv})") < 0) return false;
            // The first stream is the one shared (multiple is off).
            if (sd_bus_message_enter_container(m, 'r', "ua{sv}") > 0) {
                if (sd_bus_message_read(m, "u", &m_nNode) >= 0) haveStream = true;
                // Reads the optional size and also moves the message to the end of the struct,
                // which leaving the struct below requires.
                ReadDict(m, [&](const char* k, const char* t, sd_bus_message* v) {
                    if (std::strcmp(k, "size") != 0 || std::strcmp(t, "(ii)") != 0) return false;
                    std::int32_t w = 0, h = 0;
                    if (sd_bus_message_read(v, "(ii)", &w, &h) >= 0) {
                        m_nWidth = w;
                        m_nHeight = h;
                    }
                    return true;
                });
                sd_bus_message_exit_container(m);
            }
            // Further streams are skipped, since the array can be left only at its end.
            while (sd_bus_message_skip(m, "(ua{sv})") > 0) {
            }
            sd_bus_message_exit_container(m);
            return true;
        });
    if (r < 0 || !haveStream) {
        error = "the desktop portal started no stream";
        return false;
    }
    return true;
}

bool CPortalSession::OpenPipeWireRemote(std::string& error) {
    CBusError e;
    sd_bus_message* rawReply = nullptr;
    // This method answers directly instead of through a Request object, so it does not use Call.
    // The 0 is the entry count of an empty options dictionary.
    int r = sd_bus_call_method(m_pBus.get(), kPortalName, kPortalPath, kScreenCast,
                               "OpenPipeWireRemote", e.get(), &rawReply, "oa{sv}",
                               m_strSession.c_str(), 0);
    MessagePtr reply(rawReply);
    if (r < 0) {
        error = "the desktop portal opened no PipeWire connection (" + e.Text(r) +
                "); is PipeWire running?";
        return false;
    }
    int fd = -1;
    r = sd_bus_message_read(reply.get(), "h", &fd);
    if (r < 0 || fd < 0) {
        error = "the desktop portal handed over no PipeWire connection";
        return false;
    }
    // The copy stays open after `reply` closes its own. It gets a number of 3 or more, clear of
    // the standard streams, and is closed on exec, so that child programs do not inherit it.
    m_hFd = ::fcntl(fd, F_DUPFD_CLOEXEC, 3);  // the message owns `fd`
    if (m_hFd < 0) {
        error = std::string("cannot keep the PipeWire connection (") + std::strerror(errno) + ")";
        return false;
    }
    return true;
}

}  // namespace

// Blocks until the stream is ready or a step fails or times out, which includes the time the user
// takes to answer the dialog. Returns null with `error` set on failure.
std::unique_ptr<IPortalSession> StartPortalSession(const PortalRequest& request,
                                                   int dialogTimeoutMs, std::string& error) {
    sd_bus* rawBus = nullptr;
    const int r = sd_bus_open_user(&rawBus);
    BusPtr bus(rawBus);
    if (r < 0) {
        error = std::string("no session bus (") + std::strerror(-r) + ")";
        return nullptr;
    }
    auto session = std::make_unique<CPortalSession>(std::move(bus));
    // On failure the session object is destroyed on return, which closes a session already created
    // and then the bus.
    if (!session->Run(request, dialogTimeoutMs, error)) return nullptr;
    return session;
}

}  // namespace vantrel::quimbro
