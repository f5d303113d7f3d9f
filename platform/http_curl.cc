#include "platform/http.h"

#include "platform/env.h"

namespace qlm::platform {

void apply_proxy_environment(HttpClientConfig& config) {
  config.no_proxy = get_env("NO_PROXY");
  if (!config.no_proxy) config.no_proxy = get_env("no_proxy");
  config.proxy.reset();
  for (const char* name :
       {"ALL_PROXY", "all_proxy", "HTTPS_PROXY", "https_proxy", "HTTP_PROXY", "http_proxy"}) {
    if (auto value = get_env(name)) {
      config.proxy = std::move(value);
      break;
    }
  }
}

struct HttpClient::Impl {
  HttpClientConfig config;
};

HttpClient::HttpClient(HttpClientConfig config) : impl_(std::make_unique<Impl>()) {
  impl_->config = std::move(config);
}

HttpClient::~HttpClient() = default;

const HttpClientConfig& HttpClient::config() const { return impl_->config; }

}  // namespace qlm::platform
