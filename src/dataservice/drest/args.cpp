/*
 * Fetches the raw text of a route's argument, from the header or in pieces from the body.
 * DecodeBody passes the text from ReadFirstValue on to DecodeFirst, which uses OnlySpace to report
 * a blank body as end of input.
 */
#include "dataservice/drest/args.h"

#include <functional>
#include <memory>
#include <span>

#include "dataservice/drest/drest.h"

namespace tef::drest::detail {

error ErrBodyOverBudget() {
  static const error e = Errorf("the server is holding too many unverified request bodies");
  return e;
}

std::optional<std::string> ArgHeader(const rest::Request& r) {
  auto v = r.Header().Find(kArgHeader);
  if (!v || v->empty()) return std::nullopt;
  return v;
}

bool OnlySpace(std::string_view text) {
  for (char c : text) {
    if (c != ' ' && c != '\t' && c != '\n' && c != '\r') return false;
  }
  return true;
}

Result<std::string> ReadFirstValue(rest::BodyReader& body, const std::function<bool(std::string&, std::size_t)>& grow) {
  text::ValueScanner scan;
  std::string text;
  // Not a string: it would zero-fill what every read overwrites.
  constexpr std::size_t kPiece = 64u << 10;
  std::unique_ptr<char[]> piece(new char[kPiece]);
  while (!scan.done()) {
    auto r = body.Read(std::as_writable_bytes(std::span<char>(piece.get(), kPiece)));
    // A body that ends early is returned as it stands, even empty; DecodeFirst judges it.
    if (r.err == rest::ErrEOF()) {
      scan.Finish();
      break;
    }
    if (r.err) return {{}, r.err};
    std::size_t take = scan.Feed(std::string_view(piece.get(), r.value));
    if (scan.err()) return {{}, scan.err()};
    // The room is asked for before the append: 65536 bytes held and 100 taken asks for 65636.
    if (grow && !grow(text, text.size() + take)) return {{}, ErrBodyOverBudget()};
    text.append(piece.get(), take);
    if (text.size() > rest::kMaxJSONBody) return {{}, rest::ErrBodyTooLarge()};
  }
  return {std::move(text), nullptr};
}

}  // namespace tef::drest::detail
