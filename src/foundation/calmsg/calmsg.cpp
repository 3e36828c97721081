// Compile-time checks of the record declarations.
#include "foundation/calmsg/calmsg.h"

#include <type_traits>

#include "foundation/text/json.h"

namespace tef::calmsg {

static_assert(std::is_same_v<CloudAccountIDT, uint32_t> && std::is_same_v<TierIDT, uint32_t> &&
              std::is_same_v<PolicyIDT, uint32_t> && std::is_same_v<RunIDT, uint64_t>);

// Member counts fixed by the column lists of the tables and views.
static_assert(std::tuple_size_v<decltype(DbTier::Fields())> == 16);
static_assert(std::tuple_size_v<decltype(DbTierView::Fields())> == 13);
static_assert(std::tuple_size_v<decltype(DbTierStatusView::Fields())> == 19);
static_assert(std::tuple_size_v<decltype(DbRunHistory::Fields())> == 17);
static_assert(std::tuple_size_v<decltype(ModifyTierRequestT::Fields())> == 26);
static_assert(std::tuple_size_v<decltype(ModifyRunInfoRequestT::Fields())> == 24);
static_assert(std::tuple_size_v<decltype(ModifyCloudAccountRequestT::Fields())> == 12);

// Buffers are leases: the records that carry one move, never copy.
static_assert(!std::is_copy_constructible_v<DownloadObjectOutput>);
static_assert(std::is_nothrow_move_constructible_v<DownloadObjectOutput>);
static_assert(!std::is_copy_constructible_v<UploadStartObjectInput>);

}  // namespace tef::calmsg
