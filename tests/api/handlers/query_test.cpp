#include "api/handlers/query.h"

#include <gtest/gtest.h>

namespace relay::api::handlers {
namespace {

TEST(ReencodeQuery, Table) {
  struct Case {
    const char* raw;
    const char* want;
  } cases[] = {
      {"limit=10&offset=0&includefield=StudyDescription&includefield=ModalitiesInStudy",
       "includefield=StudyDescription&includefield=ModalitiesInStudy&limit=10&offset=0"},
      {"PatientName=DOE^J*&fuzzymatching=true", "PatientName=DOE%5EJ%2A&fuzzymatching=true"},
      {"includefield=SeriesNumber,Modality", "includefield=SeriesNumber%2CModality"},
      {"x=%zz&y=a%20b", "y=a+b"},
      {"a=1;b=2", ""},
      {"", ""},
      {"&&", ""},
      {"fuzzymatching", "fuzzymatching="},
      {"k=", "k="},
      {"=v", "=v"},
      // Repeated keys keep their order while the keys are sorted.
      {"b=2&a=1&b=1", "a=1&b=2&b=1"},
      // Byte order: upper case first, a key before the keys it begins, high bytes last.
      {"b=1&a=2&B=3", "B=3&a=2&b=1"},
      {"ab=1&a=2", "a=2&ab=1"},
      {"%C3%A9=1&z=2", "z=2&%C3%A9=1"},
      // Space, plus and escapes.
      {"v=a+b&w=a%20b&z=%2B", "v=a+b&w=a+b&z=%2B"},
      {"t=~&s=*", "s=%2A&t=~"},
      {"k=%41%2e%0a", "k=A.%0A"},
      {"k=a=b", "k=a%3Db"},
      {"q=a/b?c:d@e", "q=a%2Fb%3Fc%3Ad%40e"},
      {"k=-._~", "k=-._~"},
      // Malformed escapes drop the piece, in the key or the value.
      {"k=a%2", ""},
      {"k=a%", ""},
      {"%zz=1&k=v", "k=v"},
      {"a=1&&b=2&", "a=1&b=2"},
      {"a=1;&b=2", "b=2"},
  };
  for (const auto& c : cases) EXPECT_EQ(ReencodeQuery(c.raw), c.want) << c.raw;
}

}  // namespace
}  // namespace relay::api::handlers
