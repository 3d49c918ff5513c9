// Readers of a cleaned voucher answer built on libxml2's push parser, for
// the voucher benchmark: an anchor and a candidate design to set beside the
// connector's own reader. Both read the file in pieces and never hold it
// whole.
#pragma once

#include <cstddef>
#include <functional>
#include <string>

#include "core/result.h"
#include "tally/vouchers.h"

namespace korvane::bench {

// The size of the pieces the file is read and fed in.
inline constexpr size_t kLibxml2Piece = 64 * 1024;

// The anchor: libxml2's push parser over the file with SAX2 callbacks that
// do nothing. Gives the bytes read. Errors: the file's, or libxml2's first
// fatal error ("libxml2: line N: ...").
Result<size_t> Libxml2SaxScan(const std::string& path,
                              size_t piece = kLibxml2Piece);

// The candidate reader: libxml2's default SAX2 handlers build libxml2's own
// tree, and as each VOUCHER element ends its subtree is mapped to a Voucher
// with ParseVouchers' rules, handed to `sink` and freed, together with the
// text between the vouchers, so that the tree holds one voucher at a time.
// Gives the bytes read; errors as Libxml2SaxScan's. Unlike ParseVouchers it
// does not look for Tally's refusal in an answer without vouchers.
Result<size_t> Libxml2PushVouchers(
    const std::string& path, const std::function<void(tally::Voucher&&)>& sink,
    size_t piece = kLibxml2Piece);

}  // namespace korvane::bench
