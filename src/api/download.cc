/*
 * Builds the timestamp used in download file names and sends a body as a browser attachment.
 * DownloadStamp keeps only the digits of LocalTimestamp; SendDownload sets the attachment headers,
 * then writes the 200 body.
 */
#include "api/download.h"

#include <fmt/format.h>

#include "util/strings.h"

namespace kelto::api {

std::string DownloadStamp() {
  std::string stamp;
  for (char ch : LocalTimestamp()) {
    if (ch >= '0' && ch <= '9') stamp += ch;
  }
  return stamp;
}

void SendDownload(http::Context& c, std::string_view file_name, std::string_view content_type,
                  std::string body) {
  http::Response& response = c.response();
  response.set_header("Content-Transfer-Encoding", "binary");
  response.set_header("Content-Disposition", fmt::format("attachment; filename={}", file_name));
  c.Data(200, content_type, std::move(body));
}

}  // namespace kelto::api
