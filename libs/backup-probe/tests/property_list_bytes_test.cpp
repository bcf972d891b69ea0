/*
 * Writes property lists by hand, in XML and binary form, and checks which are read and which are
 * refused for depth, self-reference, size once expanded, or bad character references. Most tests
 * pass the bytes to DeepLists::scan, which stores them as Info.plist and runs build_candidate on
 * the folder, so a refusal is seen as the caller of a scan sees it. BinaryReferences calls
 * prepare_property_list directly to tell the reasons for refusal apart.
 */
#include "corvane/backup_probe/property_list_bytes.hpp"

#include <cstdint>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "corvane/backup_probe/discovery.hpp"
#include "corvane/common/temp_dir.hpp"
#include "corvane/common/text.hpp"

namespace {

namespace fs = std::filesystem;
using corvane::backup_probe::build_candidate;
using corvane::backup_probe::kPropertyListDepthLimit;
using corvane::backup_probe::prepare_property_list;
using corvane::backup_probe::ProbeError;
using corvane::backup_probe::PropertyListRefusal;

// The plist element counts as a level, so n arrays are n + 1 levels deep: 511 arrays just fit a
// limit of 512.
std::string xml_nested_arrays(std::size_t arrays) {
  std::string xml = "<?xml version=\"1.0\"?><plist version=\"1.0\">";
  for (std::size_t i = 0; i < arrays; ++i) xml += "<array>";
  for (std::size_t i = 0; i < arrays; ++i) xml += "</array>";
  return xml + "</plist>";
}

// The text is inserted without escaping, so a case decides exactly which references and CDATA
// sections the reader meets.
std::string xml_device_name(std::string_view spelled) {
  return "<?xml version=\"1.0\"?><plist version=\"1.0\"><dict><key>Device Name</key><string>" + std::string(spelled) +
         "</string></dict></plist>";
}

// Writes the highest byte first: 0x0102 at width 4 uses shifts 24, 16, 8 and 0 and gives 00 00 01
// 02.
void put_big_endian(std::string& out, std::uint64_t value, int width) {
  for (int shift = (width - 1) * 8; shift >= 0; shift -= 8) out += static_cast<char>((value >> shift) & 0xFF);
}

// A binary list of `children[i]`-referencing arrays: object i is an array of the objects listed
// for it, the top object is 0. References and offsets are 4 bytes wide.
std::string binary_arrays(const std::vector<std::vector<std::uint32_t>>& children) {
  std::string out = "bplist00";
  std::vector<std::uint64_t> offsets;
  for (const auto& refs : children) {
    offsets.push_back(out.size());
    // The low four bits of the marker hold counts up to 14; the value 15 says that the count
    // follows as an integer object.
    if (refs.size() < 15) {
      out += static_cast<char>(0xA0 | refs.size());
    } else {
      out += static_cast<char>(0xAF);
      out += static_cast<char>(0x12);  // a 4-byte count follows
      put_big_endian(out, refs.size(), 4);
    }
    for (const auto ref : refs) put_big_endian(out, ref, 4);
  }
  // Must be taken before the offsets are appended, since it marks where their table starts. For
  // {{1}, {0}} the objects start at 8 and 13 and the table at 18.
  const std::uint64_t table = out.size();
  for (const auto offset : offsets) put_big_endian(out, offset, 4);
  out += std::string(6, '\0');
  out += static_cast<char>(4);  // offset size
  out += static_cast<char>(4);  // reference size
  put_big_endian(out, children.size(), 8);
  put_big_endian(out, 0, 8);
  put_big_endian(out, table, 8);
  return out;
}

std::string binary_chain(std::size_t depth) {
  std::vector<std::vector<std::uint32_t>> children(depth);
  // Depth 3 gives {1}, {2}, {}: exactly `depth` levels, with no wrapper as in XML. Writing i + 1 <
  // depth avoids the wrap-around that depth - 1 would have at zero.
  for (std::size_t i = 0; i + 1 < depth; ++i) children[i] = {static_cast<std::uint32_t>(i + 1)};
  return binary_arrays(children);
}

// A backup folder whose Info.plist holds the given bytes, read as a scan reads it.
class DeepLists : public ::testing::Test {
 protected:
  void SetUp() override {
    auto dir = corvane::TempDir::create("plist-bytes-test-");
    ASSERT_TRUE(dir) << dir.error().message();
    dir_ = std::move(*dir);
    std::ofstream(dir_.path() / "Manifest.db").flush();
  }
  corvane::backup_probe::ProbeResult<std::optional<corvane::backup_probe::BackupCandidate>> scan(
      const std::string& info_plist) {
    // Truncating replaces the list of the previous case, so a test can scan many in turn. The
    // stream closes at the end of the statement, before build_candidate reads the file.
    std::ofstream(dir_.path() / "Info.plist", std::ios::binary | std::ios::trunc) << info_plist;
    return build_candidate(dir_.path());
  }
  std::string info_path() const { return corvane::display_path(dir_.path() / "Info.plist"); }

  corvane::TempDir dir_;
};

TEST_F(DeepLists, NestingPastTheLimitIsRefusedOnTheBackupsRowInEitherForm) {
  struct Case {
    const char* name;
    std::string bytes;
  };
  const Case cases[] = {
      {"200,000 nested XML arrays", xml_nested_arrays(200'000)},
      {"XML one level too deep", xml_nested_arrays(kPropertyListDepthLimit)},  // with <plist>: 513
      {"100,000 nested binary arrays", binary_chain(100'000)},
      {"binary one level too deep", binary_chain(kPropertyListDepthLimit + 1)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto found = scan(c.bytes);
    ASSERT_FALSE(found);
    EXPECT_EQ(found.error().kind, ProbeError::Kind::Plist);
    EXPECT_EQ(found.error().display(),
              "plist error: " + info_path() + " is nested more than 512 levels deep");
  }
}

TEST_F(DeepLists, NestingUpToTheLimitIsRead) {
  for (const std::string& bytes : {xml_nested_arrays(kPropertyListDepthLimit - 1), binary_chain(kPropertyListDepthLimit)}) {
    auto found = scan(bytes);
    ASSERT_TRUE(found) << found.error().display();
    EXPECT_TRUE(*found);
  }
}

TEST(BinaryReferences, SelfReferenceAndSharedObjectsStandingForTooManyValuesAreRefused) {
  // 0 -> 1 -> 0.
  EXPECT_EQ(prepare_property_list(binary_arrays({{1}, {0}})).error(), PropertyListRefusal::SelfReference);
  // Forty levels, each naming the next twice: 2^40 values for the parser to copy out.
  std::vector<std::vector<std::uint32_t>> doubling(41);
  // Object 40 stays empty and ends the chain. The file holds just 41 small arrays, so the refusal
  // has to come from counting values as expanded, not from the file's size.
  for (std::uint32_t i = 0; i < 40; ++i) doubling[i] = {i + 1, i + 1};
  EXPECT_EQ(prepare_property_list(binary_arrays(doubling)).error(), PropertyListRefusal::TooManyValues);
  // A shared object named a few times is fine, and is left as it is.
  auto shared = prepare_property_list(binary_arrays({{1, 1, 2}, {2}, {}}));
  ASSERT_TRUE(shared);
  // The call succeeded, but the optional inside is empty: there are no replacement bytes to use.
  // Expanded, this list is only six arrays.
  EXPECT_FALSE(*shared);
}

TEST_F(DeepLists, CharacterReferencesReadAsTheParserReadsThem) {
  struct Case {
    std::string spelled;
    std::optional<std::string> read;  // nothing: the list is refused
  };
  // In the CDATA row a bare & is plain text inside the section, while the references around it are
  // decoded; the spaces on both sides of the closing mark are kept, hence two before "three".
  const Case cases[] = {
      {"plain", "plain"},
      {"a &amp; b &lt;c&gt; &quot;d&quot; &apos;e&apos;", "a & b <c> \"d\" 'e'"},
      {"&#65;&#x42;&#X43;&#x1F600;", std::nullopt},  // "&#X" is no reference
      {"&#65;&#x42;&#x1F600;", "AB\xF0\x9F\x98\x80"},
      {"x]]&gt;y", "x]]>y"},  // the decoded text would end a CDATA section
      {"one &amp;<![CDATA[ two & ]]> three &lt;", "one & two &  three <"},
      {"&unknown;", std::nullopt},
      {"&#0;", std::nullopt},
      {"&#xD800;", std::nullopt},
      {"&amp", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.spelled);
    auto found = scan(xml_device_name(c.spelled));
    if (!c.read) {
      EXPECT_FALSE(found);
      continue;
    }
    ASSERT_TRUE(found) << found.error().display();
    ASSERT_TRUE(*found);
    EXPECT_EQ((*found)->device_name, *c.read);
  }
}

TEST_F(DeepLists, ALongTextFullOfReferencesReads) {
  // 10 MiB of "&amp;": read in one pass over the text (the parser alone takes minutes for this).
  std::string spelled;
  // Each reference is five bytes, so 10 MiB makes 2,097,152 of them, and the name must come back
  // with as many characters.
  for (std::size_t i = 0; i < (std::size_t{10} << 20) / 5; ++i) spelled += "&amp;";
  auto found = scan(xml_device_name(spelled));
  ASSERT_TRUE(found) << found.error().display();
  ASSERT_TRUE(*found && (*found)->device_name);
  EXPECT_EQ((*found)->device_name->size(), (std::size_t{10} << 20) / 5);
  // The length alone would not show a wrong character; finding nothing other than & does.
  EXPECT_EQ((*found)->device_name->find_first_not_of('&'), std::string::npos);
}

}  // namespace
