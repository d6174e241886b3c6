/*
 * Checks that a NaN or infinity inside a value is reported with the path leading to it, and that
 * finite values pass and can be written compactly.
 */
#include "json/finite.hpp"

#include <limits>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr float kInf = std::numeric_limits<float>::infinity();

TEST(Finite, NamesTheFirstValueThatIsNotFinite) {
  using kelvra::json::check_finite;
  EXPECT_TRUE(check_finite(1.5));
  EXPECT_EQ(check_finite(kNaN).error(), "number that is not finite");
  EXPECT_EQ(check_finite(std::vector<std::optional<float>>{1.0F, std::nullopt, kInf}).error(),
            "number that is not finite at `[2]`");
  // A map key and a position in a pair both stand in brackets, while the generic object below
  // joins its keys with a dot.
  EXPECT_EQ(check_finite(std::map<std::string, std::pair<int, double>>{{"a", {1, 2.0}}, {"b", {1, kNaN}}}).error(),
            "number that is not finite at `[b][1]`");
  nlohmann::json value = {{"x", {1, 2.5}}, {"y", {{"z", kNaN}}}};
  EXPECT_EQ(check_finite(value).error(), "number that is not finite at `y.z`");
  EXPECT_EQ(kelvra::json::to_compact_finite(std::vector<double>{0.5}).value(), "[0.5]");
}

}  // namespace
