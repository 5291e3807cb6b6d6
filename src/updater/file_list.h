// The file list: its JSON format, the strict reader and the fetch with its
// retry rule (a time-out is never retried; anything else once, after 500 ms,
// with a fresh cache-busting value).
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "platform/result.h"
#include "updater/http/error.h"
#include "updater/http/http_client.h"
#include "updater/pack_entry.h"

namespace launcher::updater {

using FileListResult = Result<std::vector<PackEntry>, UpdateError>;

FileListResult fetch_file_list(HttpClient& client, std::string_view web_url);

}  // namespace launcher::updater
