// The web UI's single page (webui/index.html), compiled into the program.
#pragma once

#include <string_view>

namespace orvo {

std::string_view web_page();

}  // namespace orvo
