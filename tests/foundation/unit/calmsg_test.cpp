/*
 * Pins down how the calmsg records look as JSON and as printed text. The JSON tests decode a
 * literal into a record and encode it back through Enc, comparing whole strings, so key spelling,
 * letter case and member order all count. Decoding fills the record it is given and returns an
 * error that is null on success. Several tests decode twice into one record, so a later
 * expectation can depend on what an earlier decode left there. The later tests format records with
 * text::Sprintf, and the last two check that chunk bytes and secrets stay out of the result.
 */
#include "foundation/calmsg/calmsg.h"

#include <gtest/gtest.h>

#include <sstream>
#include <string>

#include "foundation/text/format.h"
#include "foundation/text/json.h"

namespace tef::calmsg {
namespace {

using text::DecodeStream;
using text::DecodeWhole;
using text::EncodeJSON;

template <class T>
std::string Enc(const T& v) {
  // A failed encode is recorded without ending the test, so the caller still compares whatever
  // value came back.
  Result<std::string> r = EncodeJSON(v);
  EXPECT_EQ(r.err, nullptr);
  return r.value;
}

TEST(Calmsg, ChunkKeys) {
  Chunk c;
  ASSERT_EQ(DecodeWhole(R"({"chunkid":"0b7d2a43-6f0e-4d8e-9a57-0c2f8a5e1d11"})", c), nullptr);
  EXPECT_EQ(c.ChunkID, "0b7d2a43-6f0e-4d8e-9a57-0c2f8a5e1d11");
  EXPECT_EQ(Enc(c), R"({"chunkid":"0b7d2a43-6f0e-4d8e-9a57-0c2f8a5e1d11"})");
}

TEST(Calmsg, DeleteRecords) {
  // The list key of the internal delete matches in any letter case and is
  // written with its capital.
  DeleteChunkObjectsInput in;
  ASSERT_EQ(DecodeWhole(R"({"chunks":[{"chunkid":"a"},{"chunkid":"b"}],"RunID":9})", in), nullptr);
  ASSERT_EQ(in.Chunks.size(), 2u);
  EXPECT_EQ(in.Chunks[1].ChunkID, "b");
  EXPECT_EQ(in.RunID, 9u);
  EXPECT_EQ(Enc(in), R"({"Chunks":[{"chunkid":"a"},{"chunkid":"b"}],"runid":9})");

  DeleteChunk body;
  // DecodeStream stops after the first JSON value, so the trailing text is no error here. The run
  // ID is 2^64 - 1, which a decoder going through a double would round.
  Result<std::size_t> r = DecodeStream(R"({"runid":18446744073709551615,"chunkids":[{"chunkid":"x"}]} tail)", body);
  ASSERT_EQ(r.err, nullptr);
  EXPECT_EQ(body.RunID, 18446744073709551615ull);
  ASSERT_EQ(body.ChunkIDs.size(), 1u);
  EXPECT_EQ(Enc(body), R"({"runid":18446744073709551615,"chunkids":[{"chunkid":"x"}]})");
  // An empty list is written as [] and not as null.
  EXPECT_EQ(Enc(DeleteChunk{}), R"({"runid":0,"chunkids":[]})");
  DeleteChunk neg;
  EXPECT_NE(DecodeWhole(R"({"runid":-1})", neg), nullptr);
}

TEST(Calmsg, CloudAccountNotice) {
  AddModifyCloudAccountRequest req;
  ASSERT_EQ(DecodeWhole(R"({"cloudAccountId":3,"tierId":4})", req), nullptr);
  EXPECT_FALSE(req.IsAdd);
  EXPECT_EQ(req.ClAcID, 3u);
  EXPECT_EQ(req.TierID, 4u);
  // Decodes over the earlier values: the keys match in other letter cases, and the absent tierId
  // keeps its 4, as the encoding below shows.
  ASSERT_EQ(DecodeWhole(R"({"ISADD":true,"CloudAccountID":5})", req), nullptr);
  EXPECT_TRUE(req.IsAdd);
  EXPECT_EQ(req.ClAcID, 5u);
  EXPECT_EQ(Enc(req), R"({"isAdd":true,"cloudAccountId":5,"tierId":4})");
  // 4294967296 is 2^32, one more than 32 unsigned bits hold, so it must be refused and not wrap to
  // 0.
  EXPECT_NE(DecodeWhole(R"({"tierId":4294967296})", req), nullptr);

  UpdateDataServerGatewayRequest gw;
  ASSERT_EQ(DecodeWhole(R"({"GatewayURI":"10.0.0.1:8443"})", gw), nullptr);
  EXPECT_EQ(Enc(gw), R"({"gatewayuri":"10.0.0.1:8443"})");
}

TEST(Calmsg, FileAndChunkRecords) {
  FileChunkInfo f{"c1", -4};
  EXPECT_EQ(Enc(f), R"({"chunkid":"c1","offset":-4})");
  ChunkInfo ci;
  ASSERT_EQ(DecodeWhole(R"({"chunkid":"c2","offset":4194304,"hash":"ab"})", ci), nullptr);
  EXPECT_EQ(Enc(ci), R"({"chunkid":"c2","offset":4194304,"hash":"ab"})");

  MetadataInfo m;
  m.FileID = "f";
  m.Name = "n";
  // An unset source is left out altogether, while an empty parentid and a null metadata are still
  // written.
  EXPECT_EQ(Enc(m), R"({"fileid":"f","parentid":"","name":"n","isfile":false,"metadata":null})");
  // The name is absent from this input and stays "n" from above. Keys inside metadata come back
  // sorted, attrs before size.
  ASSERT_EQ(DecodeWhole(R"({"fileid":"f","source":7,"isfile":true,"metadata":{"size":1,"attrs":["r"]}})", m),
            nullptr);
  EXPECT_EQ(Enc(m),
            R"({"fileid":"f","source":7,"parentid":"","name":"n","isfile":true,"metadata":{"attrs":["r"],"size":1}})");
  // Metadata has to be a JSON object: a string or an array is an error.
  EXPECT_NE(DecodeWhole(R"({"metadata":"text"})", m), nullptr);
  EXPECT_NE(DecodeWhole(R"({"metadata":[1]})", m), nullptr);
}

TEST(Calmsg, RecordsWithoutKeysWriteNoMembers) {
  DbTier t;
  t.ID = 1;
  t.BucketName = "b";
  EXPECT_EQ(Enc(t), "{}");
  DbTier d;
  // Decoding skips these keys without an error, although they are spelled exactly like the
  // members.
  ASSERT_EQ(DecodeWhole(R"({"ID":5,"BucketName":"x"})", d), nullptr);
  EXPECT_EQ(d.ID, 0u);
  EXPECT_EQ(d.BucketName, "");
}

TEST(Calmsg, TextForms) {
  DeleteChunk d{7, {Chunk{"a"}, Chunk{"b"}}};
  EXPECT_EQ(text::Sprintf("%v", d), "{7 [{a} {b}]}");
  EXPECT_EQ(text::Sprintf("%+v", d), "{RunID:7 ChunkIDs:[{ChunkID:a} {ChunkID:b}]}");
  UploadStartObjectOutput out;
  out.Chunk.ChunkID = "c";
  EXPECT_EQ(text::Sprintf("%+v", out), "{Err:<nil> Chunk:{ChunkID:c}}");
  out.Err = Errorf("boom");
  EXPECT_EQ(text::Sprintf("%v", out), "{boom {c}}");
  DbRunHistory h;
  EXPECT_NE(text::Sprintf("%v", h).find("0001-01-01 00:00:00 +0000 UTC"), std::string::npos);
}

TEST(Calmsg, ChunkBytesNeverPrint) {
  DownloadObjectOutput out;
  out.BufPtr = cpool::GetBufFromPool();
  std::memcpy(out.BufPtr.data(), "PLAINTEXTBYTES", 14);
  // Data is only a view into the pooled buffer, so BufPtr has to keep that buffer while Data is in
  // use.
  out.Data = std::string_view(out.BufPtr.chars(), 14);
  out.Checksum = "ab";
  std::string s = text::Sprintf("%+v", out);
  EXPECT_EQ(s.find("PLAINTEXT"), std::string::npos) << s;
  EXPECT_NE(s.find("Data:<14 bytes>"), std::string::npos) << s;
  UploadStartObjectInput in;
  EXPECT_EQ(text::Sprintf("%v", in), "{<nil> 0 }");
}

TEST(Calmsg, SecretMembersNeverPrint) {
  ValidateCloudAccountInput v;
  v.Name = "acct";
  v.SecKeyID = "AKID";
  v.SecKey = Secret(std::string("wJalrXUtnFEMI"));
  DbCloudAccount row;
  // The explicit length covers the \x01 byte, "sealed-" and the 13 characters of the key: 1 + 7 +
  // 13 = 21.
  row.SecKey = Secret(std::string("\x01sealed-wJalrXUtnFEMI", 21));
  // Verbs that do not suit a record or a string, such as %d, are tried too, since their output
  // must not reveal the value either.
  for (const char* f : {"%v", "%+v", "%s", "%q", "%x", "%d"}) {
    SCOPED_TRACE(f);
    std::string a = text::Sprintf(f, v);
    std::string b = text::Sprintf(f, row);
    EXPECT_EQ(a.find("wJalr"), std::string::npos) << a;
    EXPECT_EQ(b.find("wJalr"), std::string::npos) << b;
    EXPECT_EQ(text::Sprintf(f, v.SecKey).find("wJalr"), std::string::npos);
  }
  EXPECT_EQ(text::Sprintf("%+v", v), "{Name:acct Type: URI: Region: SecKeyID:AKID SecKey:[REDACTED]}");
  // The outer brackets come from the list form, the inner ones belong to the redaction text
  // itself.
  EXPECT_EQ(text::SprintList(v.SecKey), "[[REDACTED]]");
  std::ostringstream os;
  os << v.SecKey;
  EXPECT_EQ(os.str(), "[REDACTED]");
}

}  // namespace
}  // namespace tef::calmsg
