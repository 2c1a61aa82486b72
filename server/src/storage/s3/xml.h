// Just enough XML for S3 answers: the root element's name and the text of child elements,
// with the predefined and numeric character references decoded.
// Thread-safety: stateless.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace kelvor::server::storage::s3 {

// The name of the first element, after any declaration, comments and white space; nullopt
// when there is none.
std::optional<std::string> xml_root_name(std::string_view xml);

// The decoded text of the first element named `tag` anywhere in `xml`; nullopt when absent.
std::optional<std::string> xml_element_text(std::string_view xml, std::string_view tag);

// Escapes &, <, >, " and ' for element text.
std::string xml_escape(std::string_view text);

}  // namespace kelvor::server::storage::s3
