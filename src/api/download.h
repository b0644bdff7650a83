// File: api/download.h
//
// File downloads: the answer that makes a browser save its body under a
// name, and the time stamp that download names carry.
//
//   SendDownload(c, fmt::format("PeerExport-{}.json", DownloadStamp()),
//                "application/octet-stream", std::move(body));
#pragma once

#include <string>
#include <string_view>

#include "http/context.h"

namespace kelto::api {

// The local time as 14 digits: year, month, day, hour, minute, second.
std::string DownloadStamp();

// 200 with `body`, the given content type, "Content-Transfer-Encoding:
// binary" and "Content-Disposition: attachment; filename=<name>" (the name
// unquoted; callers build it from fixed text and digits).
void SendDownload(http::Context& c, std::string_view file_name, std::string_view content_type,
                  std::string body);

}  // namespace kelto::api
