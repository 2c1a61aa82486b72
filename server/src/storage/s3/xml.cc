#include "storage/s3/xml.h"

#include <cstdint>

namespace kelvor::server::storage::s3 {
namespace {

void append_utf8(std::string& out, std::uint32_t code) {
  if (code < 0x80) {
    out.push_back(static_cast<char>(code));
  } else if (code < 0x800) {
    out.push_back(static_cast<char>(0xc0 | (code >> 6)));
    out.push_back(static_cast<char>(0x80 | (code & 0x3f)));
  } else if (code < 0x10000) {
    out.push_back(static_cast<char>(0xe0 | (code >> 12)));
    out.push_back(static_cast<char>(0x80 | ((code >> 6) & 0x3f)));
    out.push_back(static_cast<char>(0x80 | (code & 0x3f)));
  } else if (code < 0x110000) {
    out.push_back(static_cast<char>(0xf0 | (code >> 18)));
    out.push_back(static_cast<char>(0x80 | ((code >> 12) & 0x3f)));
    out.push_back(static_cast<char>(0x80 | ((code >> 6) & 0x3f)));
    out.push_back(static_cast<char>(0x80 | (code & 0x3f)));
  }
}

std::string decode(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '&') {
      out.push_back(text[i]);
      continue;
    }
    std::size_t end = text.find(';', i);
    if (end == std::string_view::npos) {
      out.append(text.substr(i));
      break;
    }
    std::string_view entity = text.substr(i + 1, end - i - 1);
    if (entity == "amp") {
      out.push_back('&');
    } else if (entity == "lt") {
      out.push_back('<');
    } else if (entity == "gt") {
      out.push_back('>');
    } else if (entity == "quot") {
      out.push_back('"');
    } else if (entity == "apos") {
      out.push_back('\'');
    } else if (entity.size() > 1 && entity[0] == '#') {
      std::uint32_t code = 0;
      bool hex = entity[1] == 'x' || entity[1] == 'X';
      for (char c : entity.substr(hex ? 2 : 1)) {
        int digit = (c >= '0' && c <= '9')          ? c - '0'
                    : hex && (c >= 'a' && c <= 'f') ? c - 'a' + 10
                    : hex && (c >= 'A' && c <= 'F') ? c - 'A' + 10
                                                    : -1;
        if (digit < 0 || code > 0x10ffff) {
          code = 0xfffd;
          break;
        }
        code = code * (hex ? 16 : 10) + static_cast<std::uint32_t>(digit);
      }
      append_utf8(out, code);
    } else {
      out.append(text.substr(i, end - i + 1));
    }
    i = end;
  }
  return out;
}

bool is_name_end(char c) {
  return c == '>' || c == ' ' || c == '/' || c == '\t' || c == '\r' || c == '\n';
}

}  // namespace

std::optional<std::string> xml_root_name(std::string_view xml) {
  std::size_t i = 0;
  while (i < xml.size()) {
    std::size_t open = xml.find('<', i);
    if (open == std::string_view::npos || open + 1 >= xml.size()) return std::nullopt;
    char next = xml[open + 1];
    if (next == '?' || next == '!') {
      std::size_t close = xml.find('>', open);
      if (close == std::string_view::npos) return std::nullopt;
      i = close + 1;
      continue;
    }
    std::size_t end = open + 1;
    while (end < xml.size() && !is_name_end(xml[end])) ++end;
    return std::string(xml.substr(open + 1, end - open - 1));
  }
  return std::nullopt;
}

std::optional<std::string> xml_element_text(std::string_view xml, std::string_view tag) {
  std::size_t from = 0;
  while (true) {
    std::size_t open = xml.find('<', from);
    if (open == std::string_view::npos) return std::nullopt;
    std::size_t name_end = open + 1 + tag.size();
    if (xml.substr(open + 1, tag.size()) == tag && name_end < xml.size() &&
        is_name_end(xml[name_end])) {
      std::size_t content = xml.find('>', name_end);
      if (content == std::string_view::npos) return std::nullopt;
      if (xml[content - 1] == '/') return std::string();  // <Tag/>
      std::string closing = "</" + std::string(tag) + ">";
      std::size_t close = xml.find(closing, content + 1);
      if (close == std::string_view::npos) return std::nullopt;
      return decode(xml.substr(content + 1, close - content - 1));
    }
    from = open + 1;
  }
}

std::string xml_escape(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    switch (c) {
      case '&':
        out += "&amp;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      case '"':
        out += "&quot;";
        break;
      case '\'':
        out += "&apos;";
        break;
      default:
        out.push_back(c);
    }
  }
  return out;
}

}  // namespace kelvor::server::storage::s3
