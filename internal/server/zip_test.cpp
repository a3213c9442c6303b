/*
 * Tests zipArchive by checking the exact bytes of an empty archive, and by reading a written
 * archive back with Python's zipfile and with unzip, both of which must accept it.
 */
#include "server/zip.h"

#include <gtest/gtest.h>

#include "server/testhttp.h"

namespace server {
namespace {

// (name, DOS date_time, compression) of each entry, as Python reads them.
std::string entries(const std::string& path) {
  // Prints the list as Python renders it, so a test compares one string; a zero DOS date reads
  // back as (1980, 0, 0, 0, 0, 0).
  return test::Shell("python3 -c \"import zipfile,sys; print([(i.filename, i.date_time, i.compress_type) for i in "
                     "zipfile.ZipFile(sys.argv[1]).infolist()])\" " +
                     path)
      .Out;
}

TEST(ZipTest, EmptyArchiveIsTheBareEndRecord) {
  zipArchive zip;
  auto bytes = zip.Finish();
  ASSERT_TRUE(bytes) << bytes.error().Message();
  std::vector<uint8_t> want(22, 0);
  want[0] = 'P', want[1] = 'K', want[2] = 5, want[3] = 6;
  EXPECT_EQ(*bytes, want);
  test::TempDir dir;
  test::ExpectSoundZip(dir.Write("a.zip", *bytes));
}

TEST(ZipTest, StoredImagesWithTimeAndAnUntimedDeflatedText) {
  const std::vector<uint8_t> a(3000, 'a'), b = {1, 2, 3, 0, 255};
  std::tm t{};
  // tm_mon counts from zero, so 4 is May and reads back as month 5; the even second survives the
  // two-second resolution of DOS times.
  t.tm_year = 2024 - 1900, t.tm_mon = 4, t.tm_mday = 6, t.tm_hour = 7, t.tm_min = 8, t.tm_sec = 10;
  // -1 lets mktime decide whether daylight saving time applies.
  t.tm_isdst = -1;
  const std::time_t when = std::mktime(&t);

  zipArchive zip;
  ASSERT_TRUE(zip.AddStored("photo.webp", a, when));
  ASSERT_TRUE(zip.AddStored("caf\u00e9.webp", b, when));
  ASSERT_TRUE(zip.AddDeflated("ERRORS.txt", "x: image not found\n"));
  auto bytes = zip.Finish();
  ASSERT_TRUE(bytes) << bytes.error().Message();

  test::TempDir dir;
  std::string path = dir.Write("a.zip", *bytes);
  test::ExpectSoundZip(path);
  // Compression 0 is stored and 8 is Deflate.
  EXPECT_EQ(entries(path),
            "[('photo.webp', (2024, 5, 6, 7, 8, 10), 0), ('caf\u00e9.webp', (2024, 5, 6, 7, 8, 10), 0), "
            "('ERRORS.txt', (1980, 0, 0, 0, 0, 0), 8)]\n");
  EXPECT_EQ(test::Shell("unzip -p " + path + " ERRORS.txt").Out, "x: image not found\n");
}

TEST(ZipTest, ClearEntryTimesRefusesWhatIsNotAnArchive) {
  // The bytes hold no end-record signature anywhere, so clearEntryTimes refuses before writing
  // anything.
  std::vector<uint8_t> junk(100, 7);
  EXPECT_FALSE(clearEntryTimes(junk, "ERRORS.txt"));
  EXPECT_EQ(junk, std::vector<uint8_t>(100, 7));
}

}  // namespace
}  // namespace server
