// Staged uploads: the names under which an upload is written before it takes its real name, on the
// services that rename in place (SFTP, FTP). Other clients never see a partial file under the real name, a
// later attempt of the same file writes over what an interrupted one left (the name comes from the file's
// cache-file name), and the drive's own listings leave such names out.
#pragma once

#include <string>
#include <string_view>

namespace orvo {

// "." + name + "." + tag + ".orvo-part" (the name cut so that the whole stays within 255 bytes).
std::string staged_upload_name(std::string_view name, std::string_view tag);
// Whether s is a tag of staged uploads: ten hexadecimal characters, in capitals.
bool is_staged_upload_tag(std::string_view s);
// Whether a listed name is one staged_upload_name makes.
bool is_staged_upload_name(std::string_view name);
// The tag of a file's staged uploads: its cache file's name when that is ten hexadecimal characters (the
// drive names cache files so), else a random one.
std::string staged_upload_tag(std::string_view cache_file);

}  // namespace orvo
