/*
 * Walks an XML document once from front to back, checks its structure and replaces the base at the
 * start of attribute values and texts. Document drives the walk and keeps the stack of open
 * elements; Attributes and the text branch hand each value to Value, which decodes references,
 * asks the rewriter for a match and has Splice record the raw range. The methods share the
 * position p_, which is also the byte an error names. Since the walk never goes back, ranges reach
 * SplicedText in the order it needs.
 */
#include "store_urls/xml_urls.h"

#include <cstdint>
#include <optional>
#include <vector>

#include "store_urls/code_point.h"
#include "store_urls/spliced_text.h"

namespace relay::store_urls {
namespace {

bool IsXmlBlank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// Bytes from 0x80 up are accepted without decoding, so names in UTF-8 pass.
bool IsNameChar(char c) {
  const auto u = static_cast<unsigned char>(c);
  return u >= 0x80 || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
         c == '_' || c == ':' || c == '-' || c == '.';
}

// The entity or character reference at raw[i] ('&'), decoded onto `out`; the raw bytes it
// took, or 0 when it is not one.
size_t DecodeEntity(std::string_view raw, size_t i, std::string& out) {
  // Nothing is appended to `out` on a path that returns 0. The limit of 12 bytes from "&" to ";"
  // keeps a stray "&" from pairing with a distant ";", and still leaves room for "&#x10FFFF;",
  // where the distance is 9.
  const size_t semi = raw.find(';', i);
  if (semi == std::string_view::npos || semi - i > 12) return 0;
  const std::string_view name = raw.substr(i + 1, semi - i - 1);
  const size_t taken = semi - i + 1;
  if (name == "amp")
    out.push_back('&');
  else if (name == "lt")
    out.push_back('<');
  else if (name == "gt")
    out.push_back('>');
  else if (name == "quot")
    out.push_back('"');
  else if (name == "apos")
    out.push_back('\'');
  else if (name.size() >= 2 && name.front() == '#') {
    const bool hex = name[1] == 'x';
    const std::string_view digits = name.substr(hex ? 2 : 1);
    if (digits.empty()) return 0;
    uint32_t cp = 0;
    for (const char c : digits) {
      int d = -1;
      if (c >= '0' && c <= '9')
        d = c - '0';
      else if (hex && c >= 'a' && c <= 'f')
        d = c - 'a' + 10;
      else if (hex && c >= 'A' && c <= 'F')
        d = c - 'A' + 10;
      if (d < 0) return 0;
      cp = cp * (hex ? 16 : 10) + static_cast<uint32_t>(d);
      // Checked after each digit, so cp is at most 0x10FFFF before the next multiplication and
      // cannot overflow 32 bits. "&#x2F;" gives 2, then 2 * 16 + 15 = 47, which is "/".
      if (cp > 0x10FFFF) return 0;
    }
    if (cp == 0) return 0;
    AppendUtf8(out, cp);
  } else {
    return 0;
  }
  return taken;
}

// Both kinds of quote are escaped because one escaped text serves element text and attribute
// values in either quote.
void AppendXmlEscaped(std::string& out, std::string_view text) {
  for (const char c : text) {
    switch (c) {
      case '&':
        out.append("&amp;");
        break;
      case '<':
        out.append("&lt;");
        break;
      case '>':
        out.append("&gt;");
        break;
      case '"':
        out.append("&quot;");
        break;
      case '\'':
        out.append("&apos;");
        break;
      default:
        out.push_back(c);
    }
  }
}

// Good for one Run: p_ is not reset, and Finish moves the spliced text out. It holds views and a
// reference, so the document and the rewriter must outlive it.
class Scanner {
 public:
  Scanner(std::string_view xml, const UrlRewriter& urls) : s_(xml), urls_(urls), out_(xml) {}

  Result<size_t> Run(std::string& out) {
    if (Status st = Document(); !st.ok()) return st.error();
    if (out_.replaced() > 0) out = out_.Finish();
    return out_.replaced();
  }

 private:
  // Reports p_ as it stands, so a caller that wants another byte named must move p_ first, as
  // Value does for a bad entity.
  Error Fail(std::string_view what) const {
    return Error("invalid XML at byte " + std::to_string(p_) + ": " + std::string(what));
  }

  // Skips past `end`, which must follow.
  Status SkipPast(std::string_view end, std::string_view what) {
    const size_t at = s_.find(end, p_);
    if (at == std::string_view::npos) return Fail(what);
    p_ = at + end.size();
    return {};
  }

  Status Document() {
    // Names are views into the document, so the stack copies no text. An end tag must equal the
    // top one byte for byte, prefix included.
    std::vector<std::string_view> open;
    bool root_seen = false;
    while (p_ < s_.size()) {
      if (s_[p_] != '<') {
        const size_t start = p_;
        const size_t lt = s_.find('<', p_);
        // p_ moves past the text before Value runs; Value gets the start separately and changes p_
        // only to report an error.
        p_ = lt == std::string_view::npos ? s_.size() : lt;
        const std::string_view text = s_.substr(start, p_ - start);
        if (open.empty()) {
          for (const char c : text) {
            if (!IsXmlBlank(c)) return Fail("text outside the root element");
          }
          continue;
        }
        if (Status st = Value(start, text, false); !st.ok()) return st;
        continue;
      }
      // The longer openings are tested before the plain "<!", which would otherwise take comments
      // and CDATA sections for declarations.
      const std::string_view rest = s_.substr(p_);
      if (rest.starts_with("<?")) {
        if (Status st = SkipPast("?>", "unterminated processing instruction"); !st.ok()) return st;
      } else if (rest.starts_with("<!--")) {
        if (Status st = SkipPast("-->", "unterminated comment"); !st.ok()) return st;
      } else if (rest.starts_with("<![CDATA[")) {
        if (open.empty()) return Fail("CDATA outside the root element");
        if (Status st = SkipPast("]]>", "unterminated CDATA section"); !st.ok()) return st;
      } else if (rest.starts_with("<!")) {
        if (root_seen) return Fail("declaration after the root element");
        if (Status st = Doctype(); !st.ok()) return st;
      } else if (rest.starts_with("</")) {
        p_ += 2;
        const std::string_view name = Name();
        while (p_ < s_.size() && IsXmlBlank(s_[p_])) ++p_;
        if (name.empty() || p_ >= s_.size() || s_[p_] != '>') return Fail("invalid end tag");
        if (open.empty() || open.back() != name) return Fail("end tag does not match");
        open.pop_back();
        ++p_;
      } else {
        // An empty stack after a root was seen means the root is closed; "<a/><b/>" fails here at
        // the second tag, because "<a/>" was never pushed.
        if (root_seen && open.empty()) return Fail("a second root element");
        ++p_;
        const std::string_view name = Name();
        if (name.empty()) return Fail("invalid tag");
        bool empty = false;
        if (Status st = Attributes(empty); !st.ok()) return st;
        root_seen = true;
        if (!empty) open.push_back(name);
      }
    }
    if (!open.empty()) return Fail("unexpected end");
    if (!root_seen) return Fail("no root element");
    return {};
  }

  // A ">" inside the square brackets does not end the declaration: in <!DOCTYPE r [<!ENTITY a
  // "b">]> the first one is met at depth 1 and the last at depth 0. What is declared there is not
  // recorded, so "&a;" is later an invalid entity.
  Status Doctype() {
    int depth = 0;
    for (; p_ < s_.size(); ++p_) {
      const char c = s_[p_];
      if (c == '[') ++depth;
      if (c == ']') --depth;
      if (c == '>' && depth <= 0) {
        ++p_;
        return {};
      }
    }
    return Fail("unterminated declaration");
  }

  // Returns an empty view, with p_ unmoved, when no name character follows; the callers turn that
  // into their own error.
  std::string_view Name() {
    const size_t start = p_;
    while (p_ < s_.size() && IsNameChar(s_[p_])) ++p_;
    return s_.substr(start, p_ - start);
  }

  // After a start tag's name: its attributes up to and past ">" or "/>".
  Status Attributes(bool& empty) {
    while (true) {
      const size_t before = p_;
      while (p_ < s_.size() && IsXmlBlank(s_[p_])) ++p_;
      if (p_ >= s_.size()) return Fail("unterminated tag");
      if (s_[p_] == '>') {
        ++p_;
        return {};
      }
      if (s_.substr(p_).starts_with("/>")) {
        p_ += 2;
        empty = true;
        return {};
      }
      // Reached only when another attribute must follow, so a="1"b="2" is refused while a tag may
      // close right after a quote.
      if (p_ == before) return Fail("expected a blank before an attribute");
      if (Name().empty()) return Fail("invalid attribute name");
      while (p_ < s_.size() && IsXmlBlank(s_[p_])) ++p_;
      if (p_ >= s_.size() || s_[p_] != '=') return Fail("expected '='");
      ++p_;
      while (p_ < s_.size() && IsXmlBlank(s_[p_])) ++p_;
      if (p_ >= s_.size() || (s_[p_] != '"' && s_[p_] != '\'')) return Fail("expected a quote");
      const char quote = s_[p_++];
      const size_t start = p_;
      // Only the opening kind of quote ends the value; the other kind may stand inside it.
      const size_t end = s_.find(quote, p_);
      if (end == std::string_view::npos) return Fail("unterminated attribute value");
      const std::string_view value = s_.substr(start, end - start);
      if (value.find('<') != std::string_view::npos) return Fail("'<' in an attribute value");
      if (Status st = Value(start, value, true); !st.ok()) return st;
      p_ = end + 1;
    }
  }

  // An attribute value or a text at s_[at]: checked, and rewritten when it names the base.
  Status Value(size_t at, std::string_view raw, bool attribute) {
    size_t lead = 0;
    if (!attribute) {
      while (lead < raw.size() && IsXmlBlank(raw[lead])) ++lead;
    }
    // The whole value is decoded even if it cannot name the base, because a bad reference anywhere
    // in it makes the document an error.
    const bool has_entity = raw.find('&') != std::string_view::npos;
    if (has_entity) {
      decoded_.clear();
      for (size_t i = 0; i < raw.size();) {
        if (raw[i] != '&') {
          decoded_.push_back(raw[i++]);
          continue;
        }
        const size_t taken = DecodeEntity(raw, i, decoded_);
        if (taken == 0) {
          p_ = at + i;
          return Fail("invalid entity");
        }
        i += taken;
      }
    }
    const std::string_view body = raw.substr(lead);
    // A leading "&" must go on to the match, since "&#104;ttp" decodes to "http".
    if (body.empty() || (body.front() != 'h' && body.front() != 'H' && body.front() != '&')) {
      return {};
    }
    if (!has_entity) {
      // Without references raw and decoded bytes are the same, so the matched length is also the
      // raw length.
      if (const std::optional<size_t> n = urls_.MatchPrefix(body)) Splice(at + lead, *n);
      return {};
    }
    // Decoded from after the leading blanks (which are never entities).
    const std::string_view decoded = std::string_view(decoded_).substr(lead);
    const std::optional<size_t> n = urls_.MatchPrefix(decoded);
    if (!n) return {};
    std::string unit;
    size_t produced = 0;
    size_t i = 0;
    while (produced < *n && i < body.size()) {
      unit.clear();
      if (body[i] == '&') {
        i += DecodeEntity(body, i, unit);
      } else {
        unit.push_back(body[i++]);
      }
      produced += unit.size();
    }
    // One reference can yield several bytes and step over *n; the value is then left as it is
    // rather than cut inside a character.
    if (produced == *n) Splice(at + lead, i);
    return {};
  }

  void Splice(size_t at, size_t raw_prefix) {
    // The new base is escaped at the first match and reused for later ones.
    if (replacement_.empty()) AppendXmlEscaped(replacement_, urls_.to());
    out_.Replace(at, at + raw_prefix, replacement_);
  }

  std::string_view s_;
  const UrlRewriter& urls_;
  SplicedText out_;
  // Next byte to read.
  size_t p_ = 0;
  // Last value that held a reference, decoded with its leading blanks; kept as a member to reuse
  // its storage.
  std::string decoded_;
  std::string replacement_;
};

}  // namespace

Result<size_t> RewriteXmlUrls(std::string_view xml, const UrlRewriter& urls, std::string& out) {
  return Scanner(xml, urls).Run(out);
}

}  // namespace relay::store_urls
