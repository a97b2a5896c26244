// The seeded system scripts are compared byte for byte with what existing
// databases hold (an unedited script follows the build only when its content
// equals the stored default), so every text the driver hands the store for
// seeding is pinned here by its SHA-256. A digest that changes means every
// database in the field sees its scripts as edited: change a text only on
// purpose, and then update its pin.
#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <array>
#include <string>

#include "fellwick/system_scripts.hpp"

namespace tarsen::fellwick {
namespace {

// Returns the digest as lower-case hex, the spelling used in kPins. SHA-256 gives 32 bytes, so the
// result has 64 characters, also for an empty text.
std::string sha256Hex(std::string_view text) {
  // Sized for the largest digest OpenSSL can produce. The bytes are unsigned, so the shift below
  // gives an index from 0 to 15 and never a negative one.
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int size = 0;
  // One call hashes the whole text by pointer and length, so embedded zero bytes count too. It
  // writes the digest length to size, which bounds the loop below, and the null engine selects the
  // default implementation.
  EVP_Digest(text.data(), text.size(), digest, &size, EVP_sha256(), nullptr);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  for (unsigned int i = 0; i < size; ++i) {
    // The high half of the byte goes first: 0x2f gives '2', then 'f'. Swapping the two lines would
    // still give 64 characters, but no pin would match.
    out += kHex[digest[i] >> 4];
    out += kHex[digest[i] & 0xf];
  }
  return out;
}

// Key, then the digests of name, overview_zh, overview_en, description_zh,
// description_en and content.
struct Pin {
  // Compared with the key at the same position in SystemScriptTexts(), so it also pins the order
  // of the scripts.
  std::string_view key;
  // Matched by index with pinnedFields: digests[0] belongs to name and digests[5] to content.
  std::string_view digests[6];
};

// Fixes the order in which fields are hashed. It must agree with Pin::digests and with kFields in
// the test; a change here alone would compare a field with another field's digest. The views do
// not own their characters, so t should stay alive while they are read.
std::array<std::string_view, 6> pinnedFields(const SystemScriptText& t) {
  return {t.name, t.overview_zh, t.overview_en, t.description_zh, t.description_en, t.content};
}

// Rows stand in the order of SystemScriptTexts(), since the test pairs them by index and does not
// search by key. A script added in the middle needs its row at the same place, or the rows after
// it mismatch as well. The rows of delete-nodes-brandle and destroy-cluster-brandle end in the
// same content digest because their contents are equal; a change to just one of them touches just
// one row.
constexpr Pin kPins[] = {
    {"upload-installer-to-maintenance",
     {"2702eb2e8269187d489f2f3422266db066dd5d95a71f24bc1f8c211665299a9b",
      "8ae28b90a3fd95b1d63223788a05ebadc92d28209413ccd131c604f03c1e6668",
      "60a052f1a9396a8e23594abb2c709dd55082c65628b631bd3487f64304d9ca38",
      "3b6c6f568efa87f3d6a0059de583122dbcda09dee3374a4f667050b07e67393b",
      "5003051ee3862bb85e25dca60b0d2a1c562500157c8c8fe9025f7f700241e194",
      "f762247beb8bc541c64c91e9eb176755d149b0706abf827dbf9fcaf7a3f5d5af"}},
    {"prepare-maintenance-online",
     {"cf08fe73644c0c558b13bb97f3673eb239e405535ea44f86495c46ec78a78c2e",
      "ea3aca692ce258a3666f9458e20d00d4c7505716a4ec9668ba87479330a634f3",
      "3daaa25420e251c1d2c4a7579804ebde0a7469f7ce2539417e22c71fa77fd257",
      "4e06eb5af918f9be76143783ab1d36055ebc9b53cbca4952561273c038122f09",
      "13ce6c2102945f9814c9a2f2e427d9f39d3a135dd424ecec7ceb12aa02da07bf",
      "333e67d7cd6ab3bf7699996c7cd15dbdf5349321f2d563bd50ae28d499c9419d"}},
    {"prepare-maintenance-offline",
     {"cddae8e07c34ed25570c81378adb50b46639ddeed0b1943cfb31de0525959628",
      "7e49ca1ca55eeb09a89e427663727afb1fce4214128f47a3d809ebb42d2d52ed",
      "18e59aec778e3be2a28893aea13c2ef2a42d79c0cbe8ea420efac248a8e72089",
      "0fc4b8ecece41cdda57b4077f62866d4de14dcb37ffaabd7ad69f6b4f10fe0df",
      "f7120a61a4d976aba10bc43a3e19f3fd06284712d0cb6c351daf2749a374d754",
      "0a1483381367de59b6b1a815ed96e179e2404986aa9304bf6e36ffc35e6fafc1"}},
    {"test-maintenance-ssh",
     {"99957b09025ab93a681d3d92bdc25f8a97eb8b8b259a4e13965109134c6d0eda",
      "b0e1ab7e1bfee6727f3933fef3d7a115f926d914d2048996b0c215cb243a7a0f",
      "e2532817d98a07f320ec5462005ac5142931c2fc7b018804882be2144edd9495",
      "18d18ab8af4d4ee82afc6509ac5b86f642b2c88eb9de690995b97bacd8b9014c",
      "4d34bf6fa7575212168e326b6552cd998ad4d4c8cba359586d2ea45e8d242236",
      "d2326bf84b9252f19b8ad035c83743ab64c6ab692b7d95f8375e2e1aee8fa6d4"}},
    {"test-node-ssh",
     {"e383ee9cbaaf4c3b510e0f38170767e1b5d0094dc05da6f88b29925b65216dc8",
      "bce582da372dbfebb2a0434ed9e3a012eb8da476b2fae572abef3498468b36e6",
      "038450c16349e9426ee3e9c0010468042704217d04550abdf72073a957b0d1bb",
      "f19f13bb492e844bec6f4eaa28260bdc20951b55e1375abccd819cd490eebd2b",
      "b3212fa5978384a6442effd780bd5dd119424dd78667ab4d35af8fe80bbdb02a",
      "510a3b4b6df58c2255fad8a0ca8862a259714521dcacfaba20b06d87f55c3a0b"}},
    {"node-environment-probe",
     {"3c0f60bc3c2a2a5f9db990b82db873f3728d411a8d655b55d908caf95657bc78",
      "84da920b20662bacda60d44664ab4199fccb15fda171f1bfb75189899e9e5a5a",
      "75c65ee448d31ad9081e8973f91e465142910d7ad47e3ccb7a71c6d5648c1263",
      "26b0ed3b29ef0e1b9ff3dd0eca4cb6838e02fac00beea7a1d5e303c9ec6a576a",
      "87134b7344637568ec7bf58b46d48f979c8d21d291a517ac5052f3e459cc4ddb",
      "175432792af7050e6099d6284889ebe55628b4c88160e8b4afe0d05a4f998169"}},
    {"prepare-node-passwordless-ssh",
     {"3f3a8ae862f55521aaefa0958fcbefa3c8e9af39868e73ce215d8d9a2036910a",
      "d7983964a330c85bbe62f55da016e5753129e4c75e4458acb4bd84ca203c86d0",
      "4c29a308644563665faf25ad84ad0f473e2d7787e34e3a882b5396efb9454034",
      "d4b09c441331ab1b10fba1de08e15246ca7d8cd3852f87c5a1b3abcbc3e45a52",
      "c9076467ea694268ef57d03edce6bb513ccb598f4351b54e2af37ec08f5e312a",
      "223a483f277369b30d340bf6c855116f54cbde75432da2a07e0223f36bacdb97"}},
    {"install-cluster-brandle",
     {"908880c656230ab74c6f38d0731a1a9e2089679651d9ad48825e59f32ce2163d",
      "c34480b1b3977858958904a14b8a7215d8e95505dec4338af304af00c9a80978",
      "2926e855abcecd5a07f3c17ce3e663c6762bb489f7319d6ef7e10212e1b8358d",
      "16907f1b28b5f322ec34e2868eab5d2a220bad7528e94b1d4eba24a6f40f3496",
      "bebca3f3ea9a0960e5fc4f642ac4f0c1fe5e40e130b7ec5e99e32a04c2c02ff8",
      "3093c1a514cf74b9e85bd7917e21eb8053e9323c4442824894f9fcc897aa1af8"}},
    {"add-nodes-brandle",
     {"46f8d8deca816dee9176687bfd8bb0ef6a20b5e26f3c46fb293b2448ca43747c",
      "884cf63352aba0917832b35e690bfbb1e4499243d3d7a70ea647a610f9743f8a",
      "5c8590ce0e1543b1c342c5250ffb2015b78ccca1d5e0196f50f80f227c920899",
      "6779d141c970f3f039c865d78550187ba2fc07208e71369618f500bc765adad1",
      "c7ae3273e606c57f8d86714dd2359527c579dfcc5a0f4874600d4b6fb9bb2bc6",
      "fcdc4f53288199e7a42012722dbebc56030dbf565d552f5f979c7ef88fc0a9ce"}},
    {"init-nodes-via-maintenance",
     {"40f503a7916a69ee653f4410373784d673a38d4fe70bc19baf28cb71231b4094",
      "c4990467272d2f01ea67bedac96d7fdb8b2c37af838bb16f035cc9c0e147d8c4",
      "c00b2a3591d657ad8d496f3d77f738705c5f1b5fbd4104360a2aace2b3b89016",
      "b520061c7f0998fe87e482c6cbd9ab0cadcb078787cc78b1f9799b00730050b3",
      "0988620f182e521691c0da1edc19de6a0e2233da201980216d4230cf38012ea4",
      "37d53c3f791db3188980e863976615f359ebbd4cb948e78932ef29ce61b6e1eb"}},
    {"delete-nodes-brandle",
     {"1f664b889a1709ef6081cd69426117619a5a4179276ec12770b9d25b100e4035",
      "7d7a48c2d1f06d5d6fd9ced7d7251b492860afa3d6d4eccbc463e729e8256aa3",
      "571c8178af86dc773da9c4e67694e05d1c7169f7c713d70e644f75bcbf63acc4",
      "0402cc686d5239377d50a5ca3d6b61e07a9664d10bb39538481dbb5a11838b7c",
      "b3882baded4b5f0691e723997d0f75f9c8971f8538b88cbca1b4ca609dfc1d33",
      "bc1c472c691c7bbda049575eaf1a2f3061b5e19f21410acd22a7e96d9c49b457"}},
    {"destroy-cluster-brandle",
     {"ab2932efe1ee70fbbea09756b7dfd765f086d4745b3311f5ba7e183ca9c0ce3d",
      "972cd89d86eeb9e274a780338bd10ccaf117451f236eea35fae6ce54703d1329",
      "2d8426a0b4cbbab6633e4423ab2869ab2e3e8934c6805168e097fba3061b6e9b",
      "5d81914c7ff91c2cc7134f8c0766373387e75f3a6bf9dcb69c4fbebd526a9758",
      "a46a66def75cde783952b652a96065d0027c00a678a6cb7e61f5e643820f687c",
      "bc1c472c691c7bbda049575eaf1a2f3061b5e19f21410acd22a7e96d9c49b457"}},
    {"activate-components-brandle",
     {"8764d3fe4ae4d4ed04dd5ba5b95121326a3b00dfcacc81eb8450d7db9c1102c3",
      "0ccc5f08eeba048a49d0e37c4a9196b2f4b4d98b9ca5feb82dde9bf903a8a063",
      "26628357d170574ee5ab3d0c12eb2a22c2c4220f7ed524393b26e795414097c6",
      "7c75a72879453c1514ff2f59acc1b5e50a43a5ed2b773f88e2b5eaa46073f767",
      "b6c25b256b8cf03d3ac0dbc8b731f9ce20fa8e222e6cef2407a91c153df8bc4d",
      "f6463fde3729bb0f42820a1dee29179f42e17d133017e13e59565db8c29f29c2"}},
    {"terminal-command-proxy",
     {"cc72e0b31442eccfeb156eb9cf05c61609f7bcaf38eb2dfb16a8773b22d32cd0",
      "992637a09b3c6891ecf68828fdc154723ead59275c27b466af4a8341eea903e0",
      "c4edcc000e9b47f8e381fdc3cb4aba0c08680511a4a639a1dda7953fd7110d37",
      "ff845d1d6b960700fbe0ba3463097c4f0ec40ef7875bd3808933eb78dd78dd18",
      "784c86ae4e1f4a6fffb9b7ca55927ebafe0d73015c863745d26c7174de018e23",
      "fe2f86d34f5b02e61906c06dda5871cc44233a69ea7ec6584e78821cdd0e31c7"}},
};

// Works in two passes: the first hashes the current texts into a printable table, the second
// compares them with kPins. The table comes first so that a failure in either the count or a
// digest can show the current values.
TEST(SeededScriptTextsTest, EverySeededTextKeepsItsBytes) {
  const auto texts = SystemScriptTexts();
  std::string table;
  for (const SystemScriptText& text : texts) {
    // Hashes the six fields in pin order and writes them as one row in the syntax of the kPins
    // initializer, so that the printed rows can be pasted over the old ones. Line breaks between
    // digests are left to the formatter.
    const auto fields = pinnedFields(text);
    // Appended piece by piece: g++ 12 at -O3 warns falsely (-Wrestrict) on
    // "literal" + std::string.
    table += "    {\"";
    table += text.key;
    table += "\",\n     {";
    for (size_t i = 0; i < fields.size(); ++i) {
      // The separator goes before each digest except the first, so the inner list has no trailing
      // comma.
      if (i > 0) table += ", ";
      table += '"';
      table += sha256Hex(fields[i]);
      table += '"';
    }
    table += "}},\n";
  }
  // Must be an ASSERT: the loop below uses i for both lists, and with more texts than pins it
  // would read past the end of kPins. As it leaves the test at once, the report at the end is not
  // reached, so the table is printed here too.
  ASSERT_EQ(texts.size(), std::size(kPins)) << table;
  for (size_t i = 0; i < texts.size(); ++i) {
    const SystemScriptText& text = texts[i];
    // A mismatch here usually means a moved or renamed script. The index is printed because the
    // two keys alone do not say which row is meant.
    EXPECT_EQ(text.key, kPins[i].key) << i;
    const auto fields = pinnedFields(text);
    // Labels for the failure message only, in the order of pinnedFields: a wrong digest at c == 5
    // is reported as the script's key followed by "content".
    static constexpr std::string_view kFields[] = {
        "name", "overview_zh", "overview_en", "description_zh", "description_en", "content"};
    // EXPECT lets the loop go on, so one run names each field that differs instead of stopping at
    // the first.
    for (size_t c = 0; c < fields.size(); ++c) {
      EXPECT_EQ(sha256Hex(fields[c]), kPins[i].digests[c]) << text.key << " " << kFields[c];
    }
  }
  // Prints the table once, after the comparisons, and only if one of them failed. Attached to each
  // EXPECT it would be repeated for every changed field.
  if (HasFailure()) ADD_FAILURE() << "digests now:\n" << table;
}

}  // namespace
}  // namespace tarsen::fellwick
