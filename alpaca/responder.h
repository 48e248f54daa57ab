// The request-to-answer function of the server: from the method, the path,
// the parameters and the body of an HTTP request, and the state of the
// camera, to the status, type and body of the answer. The HTTP library only
// carries requests here and answers back, so this runs (and is fuzzed)
// without a network.
//
//   /api/v1/camera/0/<member>          the device API (device_api.h)
//   /management/apiversions            [1]
//   /management/v1/description         the server
//   /management/v1/configureddevices   the one camera and its UniqueID
//   /setup, /setup/v1/camera/0/setup   HTML setup pages (setup_pages.h)
#pragma once

#include "camera_device.h"
#include "server_info.h"

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>

namespace corvane::alpaca {

// A query string or a body longer than this is refused (414, 413): every
// Alpaca request fits in a few hundred bytes.
inline constexpr std::size_t LargestQueryBytes = 4096;
inline constexpr std::size_t LargestBodyBytes = 4096;

struct HttpRequest {
    std::string_view method;      // GET, HEAD, PUT, POST, ...
    std::string_view path;        // decoded, without the query
    std::string_view query;       // as sent, without the '?'
    std::string_view contentType; // the Content-Type header
    std::string_view accept;      // the Accept header
    std::string_view body;
    std::string_view host; // the Host header
};

struct HttpReply {
    int status = 200;
    std::string contentType;
    std::string body;
};

inline constexpr std::string_view JsonType = "application/json";
inline constexpr std::string_view ImageBytesType = "application/imagebytes";
inline constexpr std::string_view HtmlType = "text/html; charset=utf-8";
inline constexpr std::string_view TextType = "text/plain; charset=utf-8";

// Keeps the setup page's settings for the next run; false with error set when it cannot.
using SettingsSaver = std::function<bool(const LinkSettings &settings, std::string &error)>;

class Responder {
  public:
    Responder(CameraDevice &device, ServerIdentity identity, SetupChoices choices, LinkSettings link,
              SettingsSaver save);

    // Never throws; may be called from many threads at once.
    HttpReply Answer(const HttpRequest &request);

    // What the next connect takes.
    LinkSettings Link() const;
    const ServerIdentity &Identity() const { return identity_; }

  private:
    HttpReply AnswerDevice(const HttpRequest &request, std::string_view method);
    HttpReply AnswerManagement(const HttpRequest &request, std::string_view method);
    HttpReply AnswerSetup(const HttpRequest &request, std::string_view method);
    bool ServesHost(std::string_view host) const;
    uint32_t NextServerTransactionId();

    CameraDevice &device_;
    const ServerIdentity identity_;
    const SetupChoices choices_;
    SettingsSaver save_;
    std::atomic<uint32_t> serverTransactionId_{0};
    mutable std::mutex linkMutex_;
    LinkSettings link_;
};

} // namespace corvane::alpaca
