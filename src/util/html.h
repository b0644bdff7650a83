// File: util/html.h
//
// Text made safe to stand in HTML.
//
//   page += "<td>" + EscapeHtml(name) + "</td>";
//
// Thread-safe: no state.
#pragma once

#include <string>
#include <string_view>

namespace kelto {

// The text made safe inside HTML text and quoted attribute values: & < > " '
// as &amp; &lt; &gt; &#34; &#39;; every other byte as it is.
std::string EscapeHtml(std::string_view text);

}  // namespace kelto
