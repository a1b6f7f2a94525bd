// The web UI's page as a text constant, generated at build time from webui/index.html (webui/embed.cmake).
#include "frontend/web_page.h"

namespace orvo {

namespace {
#include "webui_page.inc"
}  // namespace

std::string_view web_page() { return {kWebPageText, sizeof kWebPageText - 1}; }

}  // namespace orvo
