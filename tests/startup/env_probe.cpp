// Prints what the entry point's environment step does in this build: whether it is a development
// build, the variables a .env file in the working directory set, and the development server.
#include <cstdio>
#include <cstdlib>

#include "app_setup/entry_environment.hpp"

int main() {
  vantrel::app_setup::load_environment_overrides();
  auto text = [](const char* name) {
    const char* v = std::getenv(name);
    return v ? v : "";
  };
  auto dev = vantrel::app_setup::development_addresses();
  std::printf("development=%d\nvalue=%s\nkept=%s\nserver=%s\n",
              vantrel::app_setup::development_build() ? 1 : 0, text("VANTREL_PROBE_VALUE"),
              text("VANTREL_PROBE_KEPT"), dev ? dev->server_url.c_str() : "");
  return 0;
}
