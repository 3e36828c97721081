/*
 * Pins down how error codes become HTTP statuses, printed text and the REST reply. A code is text
 * compared exactly; it gives the status directly, while its message for the reply comes from a
 * table that does not hold every code. Errors built from a code, a message and optional causes are
 * printed, copied with added text, and poured into a REST error, which is then checked as JSON.
 * The last part covers finding a coded or peer error again behind the general error handle.
 */
#include "foundation/teferr/teferr.h"

#include <gtest/gtest.h>

#include <memory>
#include <nlohmann/json.hpp>
#include <set>
#include <string>
#include <vector>

#include "foundation/text/format.h"

namespace {

using namespace tef::teferr;

TEST(ErrorCode, HTTPStatus) {
  // Statuses are looked up by the exact text of the code. Any text without a match gives 500,
  // which the last rows show with a lower-case spelling, a trailing space, an unknown name and an
  // empty code. Known codes such as ErrTokenExpired give 500 as well, so a 500 alone does not tell
  // that a code is unknown.
  struct {
    ErrorCodeT code;
    int want;
  } cases[] = {
      {ErrInvalidInput, 400},          {ErrInputError, 400},
      {ErrInvalidInputFormat, 400},    {ErrInvalidRoleType, 400},
      {ErrMarshallingFailed, 400},     {ErrUnmarshallingFailed, 400},
      {ErrAccessDenied, 401},          {ErrTokenInvalidOrExpired, 401},
      {ErrInvalidUser, 403},           {ErrInvalidDN, 403},
      {ErrDBAccessFailed, 429},        {ErrDBUpdateFailed, 429},
      {ErrS3ConnectionFailed, 429},    {ErrObjectCorrupted, 503},
      {ErrTokenExpired, 500},          {ErrInternalError, 500},
      {ErrCreateFailed, 500},          {ErrDBDeleteFailed, 500},
      {ErrUnknownClTier, 500},         {ErrorCodeT("errdbaccessfailed"), 500},
      {ErrorCodeT("ErrDBAccessFailed "), 500}, {ErrorCodeT("NotACode"), 500},
      {ErrorCodeT(""), 500},
  };
  for (const auto& c : cases) EXPECT_EQ(c.code.GetHTTPError(), c.want) << c.code.String();
}

TEST(ErrorCode, TextIsItsNameAndComparesExactly) {
  EXPECT_EQ(ErrDBAccessFailed.String(), "ErrDBAccessFailed");
  EXPECT_EQ(ErrConatactingCollectorService.String(), "ErrConatactingCollectorService");
  EXPECT_TRUE(ErrDBAccessFailed == std::string_view("ErrDBAccessFailed"));
  EXPECT_TRUE("ErrDBAccessFailed" == ErrDBAccessFailed);
  EXPECT_FALSE(ErrDBAccessFailed == std::string_view("errDBAccessFailed"));
  EXPECT_TRUE(ErrorCodeT("ErrUnknown") == ErrUnknown);
  EXPECT_FALSE(ErrUnknown == ErrUndefined);
  // Both verbs must give the bare name, so a code can go into any log format without a call to
  // String().
  EXPECT_EQ(tef::text::Sprintf("%v|%s", ErrUnknownClTier, ErrUnknownClTier),
            "ErrUnknownClTier|ErrUnknownClTier");
}

// The full text is the code, ": " and the message, then ", " and the causes if their joined text
// is not empty. Several causes are joined with nothing between them, so "A" and "B" give "M, AB".
// A cause that is itself coded brings its own code along. The REST detail is the same text without
// the leading code, as the code has a field of its own there.
TEST(CodedError, Texts) {
  struct {
    const char* what;
    std::shared_ptr<const CodedError> err;
    std::string text;
    std::string detail;
  } cases[] = {
      {"no cause", New(ErrInvalidInput, "bad id"), "ErrInvalidInput: bad id", "bad id"},
      {"cause", New(ErrDBAccessFailed, "query failed", tef::Errorf("disk gone")),
       "ErrDBAccessFailed: query failed, disk gone", "query failed, disk gone"},
      {"coded cause",
       New(ErrInitDBFailed, "init", New(ErrDBAccessFailed, "q", tef::Errorf("x"))),
       "ErrInitDBFailed: init, ErrDBAccessFailed: q, x", "init, ErrDBAccessFailed: q, x"},
      {"two wrapped run together",
       std::make_shared<ErrorT>(ErrInternalError, "M",
                                std::vector<tef::error>{tef::Errorf("A"), tef::Errorf("B")}),
       "ErrInternalError: M, AB", "M, AB"},
      {"empty wrapped text",
       New(ErrInternalError, "M", tef::Errorf("")), "ErrInternalError: M", "M"},
      {"two empty wrapped texts",
       std::make_shared<ErrorT>(ErrInternalError, "M",
                                std::vector<tef::error>{tef::Errorf(""), tef::Errorf("")}),
       "ErrInternalError: M", "M"},
      {"empty message", New(ErrUnknown, ""), "ErrUnknown: ", ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.err->Error(), c.text) << c.what;
    EXPECT_EQ(c.err->String(), c.text) << c.what;
    // Formatting the shared pointer must print the error's text and not an address.
    EXPECT_EQ(tef::text::Sprintf("%v", c.err), c.text) << c.what;
    RestErrorT r;
    c.err->PopulateRestError(r);
    EXPECT_EQ(r.Detail, c.detail) << c.what;
    EXPECT_EQ(r.Code, c.err->Code().String()) << c.what;
  }
}

TEST(CodedError, NewWithoutCauseWrapsNothing) {
  // New hands back the base type, so a cast is needed to reach the list of causes.
  auto e = std::dynamic_pointer_cast<const ErrorT>(New(ErrInputError, "m"));
  ASSERT_NE(e, nullptr);
  EXPECT_TRUE(e->OrigErrs().empty());
  auto w = std::dynamic_pointer_cast<const ErrorT>(New(ErrInputError, "m", tef::Errorf("c")));
  // The size is asserted, not just expected, because the next line indexes into the list.
  ASSERT_EQ(w->OrigErrs().size(), 1u);
  EXPECT_EQ(w->OrigErrs()[0]->Error(), "c");
}

TEST(CodedError, AppendMessageMakesAChangedCopy) {
  // The added text goes in front, separated by " <-> ", while code and causes are carried over.
  // Holders of the original see no change, so an error can be shared and extended by several
  // callers.
  const auto orig = New(ErrInputError, "M", tef::Errorf("cause"));
  const auto got = orig->AppendMessage("tier %d", 5);
  EXPECT_EQ(got->Message(), "tier 5 <-> M");
  EXPECT_EQ(got->Code(), ErrInputError);
  EXPECT_EQ(got->Error(), "ErrInputError: tier 5 <-> M, cause");
  EXPECT_EQ(orig->Message(), "M");
  EXPECT_EQ(orig->Error(), "ErrInputError: M, cause");

  // Without arguments the format is taken as it stands.
  EXPECT_EQ(orig->AppendMessage("100% done")->Message(), "100% done <-> M");
  // Appending twice stacks the texts.
  EXPECT_EQ(got->AppendMessage("again")->Message(), "again <-> tier 5 <-> M");
}

// A code without a table entry gets the general "Unknown internal error occurred" message but
// keeps its own status: ErrS3ConnectionFailed has no entry and still answers 429. Message and
// status are therefore separate lookups, and a change to one does not carry over to the other.
TEST(CodedError, RestMessagesFromTheTable) {
  struct {
    ErrorCodeT code;
    const char* message;
    int status;
  } cases[] = {
      {ErrS3ConnectionFailed, "Unknown internal error occurred", 429},
      {ErrTokenInvalidOrExpired, "Unknown internal error occurred", 401},
      {ErrObjectCorrupted, "Unknown internal error occurred", 503},
      {ErrorCodeT("NotACode"), "Unknown internal error occurred", 500},
      {ErrAccessDenied, "Access denied", 401},
      {ErrInternalError, "An internal error occurred", 500},
  };
  for (const auto& c : cases) {
    RestErrorT r;
    New(c.code, "m")->PopulateRestError(r);
    EXPECT_EQ(r.Code, c.code.String());
    EXPECT_EQ(r.Message, c.message) << c.code.String();
    EXPECT_EQ(r.Detail, "m");
    EXPECT_EQ(c.code.GetHTTPError(), c.status) << c.code.String();
  }
}

TEST(CodeTable, GivenMessagesVerbatim) {
  // These texts reach clients in the REST reply and are compared byte for byte, spelling included.
  // An edit to a message in the table has to be repeated here.
  const std::pair<ErrorCodeT, const char*> cases[] = {
      {ErrAccessDenied, "Access denied"},
      {ErrAddingChunkFailed, "An error occurred while adding the chunk information to database"},
      {ErrCloudServerNotReachable, "Unable to contact Cloud server"},
      {ErrConfigNotFound, "Unable to find the configuration information in config store"},
      {ErrConfigReadFailed, "An error occurred while reading the configuration"},
      {ErrConfigWriteFailed, "An error occured while writing the configuration into config store"},
      {ErrDBAccessFailed, "An unknown error occurred while accessing the database"},
      {ErrDBUpdateFailed, "An error occurred while updating the database"},
      {ErrDuplicateClAccount,
       "Unable to register the cloud account because the cloud account name already exists"},
      {ErrDuplicateClTier, "A cloud tier with same agent name and volume name already exists"},
      {ErrDuplicatePolicy, "A policy with this name already exists"},
      {ErrEncryptPolicyNotFound, "Unable to enable encryption, Encryption Policy is not configured"},
      {ErrInitDBFailed, "An error occurred during initialization of database"},
      {ErrInputError, "An error occurred while reading the input request"},
      {ErrInternalError, "An internal error occurred"},
      {ErrInvalidBucketName, "Specify a valid bucket name for the cloud account selected"},
      {ErrInvalidDN, "Invalid DN"},
      {ErrInvalidInput, "Input data is invalid"},
      {ErrInvalidInputFormat, "Input data format is invalid"},
      {ErrInvalidRoleType, "Role type is invalid"},
      {ErrInvalidUser, "Invalid user"},
      {ErrMarshallingFailed, "An error occured while marshalling the data"},
      {ErrNoRunningJobs, "Unable to find the running jobs for a tier"},
      {ErrNoSuchEntry, "The specified name or id does not exist"},
      {ErrUnknownAgent, "Agent is not registered to KEL"},
      {ErrUnknownClAccount, "Cloud account information is not available to KEL"},
      {ErrUnknownClTier, "Cloud tier information is not available to KEL"},
      {ErrUnknownPolicy, "Policy information is not available to KEL"},
      {ErrUnknownRunInfo, "Unable to obtain the run history information"},
      {ErrUnmarshallingFailed, "An error occurred while unmarshalling the data"},
  };
  for (const auto& [code, msg] : cases) {
    RestErrorT r;
    New(code, "x")->PopulateRestError(r);
    EXPECT_EQ(r.Message, msg) << code.String();
  }
}

TEST(CodeTable, CompleteAndOrdered) {
  const auto table = CodeTable();
  // Size and positions are fixed on purpose: a new entry changes the count, and one put before
  // index 19 also shifts the entry checked there.
  ASSERT_EQ(table.size(), 105u);
  EXPECT_EQ(table.front().code, "ErrAccessDenied");
  EXPECT_EQ(table[19].code, "ErrConatactingCollectorService");
  EXPECT_EQ(table.back().code, "ErrDashAgentFailedToFetchHealth");
  std::set<std::string_view> codes;
  for (const auto& e : table) {
    // insert reports false in its second member when the code was already in the set, which is how
    // a duplicate shows.
    EXPECT_TRUE(codes.insert(e.code).second) << "duplicate " << e.code;
    EXPECT_FALSE(e.message.empty()) << e.code;
    // Stops before the next line would dereference a null pointer.
    ASSERT_NE(LookupMessage(e.code), nullptr) << e.code;
    EXPECT_EQ(*LookupMessage(e.code), e.message);
  }
  // These codes exist as constants but have no table entry. The lookup answers null for them, and
  // the REST reply then falls back to the general message.
  for (const auto* c : {&ErrCreateFailed, &ErrDBDeleteFailed, &ErrObjectCorrupted,
                        &ErrS3ConnectionFailed, &ErrTokenInvalidOrExpired}) {
    EXPECT_EQ(LookupMessage(c->String()), nullptr) << c->String();
  }
  // Two codes, one message.
  ASSERT_NE(LookupMessage("ErrUndefined"), nullptr);
  EXPECT_EQ(*LookupMessage("ErrUndefined"), *LookupMessage("ErrUnknown"));
}

// A smallest possible peer error: it has its own status and a raw body from the other side, but no
// error code. It lets the test show that the two kinds are told apart.
struct RelayedError final : PeerServiceError {
  std::string Error() const override { return "peer said no"; }
  int GetHTTPError() const override { return 409; }
  std::string PeerError() const override { return "{\"busy\":true}"; }
};

// Callers pass errors around as the plain handle, so the kind has to be recovered at run time.
// Each lookup answers null for the other kind, and AsCoded also does so for an ordinary error and
// for a null handle, so its result must be checked before use.
TEST(CodedError, RecognisedBehindThePlainHandle) {
  const tef::error coded = New(ErrDBAccessFailed, "m");
  const tef::error plain = tef::Errorf("x");
  const tef::error peer = std::make_shared<RelayedError>();
  ASSERT_NE(AsCoded(coded), nullptr);
  EXPECT_EQ(AsCoded(coded)->Code(), ErrDBAccessFailed);
  EXPECT_EQ(AsCoded(plain), nullptr);
  EXPECT_EQ(AsCoded(nullptr), nullptr);
  EXPECT_EQ(AsCoded(peer), nullptr);
  ASSERT_NE(AsPeer(peer), nullptr);
  EXPECT_EQ(AsPeer(peer)->GetHTTPError(), 409);
  EXPECT_EQ(AsPeer(coded), nullptr);
}

TEST(RestError, JSONKeysWrittenEvenWhenEmpty) {
  RestErrorT r;
  // An empty message makes the detail empty, and this code has no table entry, so the reply shows
  // an empty field and the fallback message together.
  New(ErrTokenInvalidOrExpired, "")->PopulateRestError(r);
  const nlohmann::json j = r;
  // The JSON library keeps object keys sorted, hence code, detail, message here, while "%+v" below
  // follows the order Code, Message, Detail.
  EXPECT_EQ(j.dump(),
            R"({"code":"ErrTokenInvalidOrExpired","detail":"","message":"Unknown internal error occurred"})");
  EXPECT_EQ(j.get<RestErrorT>(), r);
  EXPECT_EQ(tef::text::Sprintf("%+v", r),
            "{Code:ErrTokenInvalidOrExpired Message:Unknown internal error occurred Detail:}");
}

}  // namespace
