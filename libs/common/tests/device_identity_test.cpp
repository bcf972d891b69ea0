#include "corvane/common/device_identity.hpp"

#include <gtest/gtest.h>

#include <set>

using corvane::DeviceIdentity;
using corvane::kDeviceIdentityFields;

TEST(DeviceIdentity, TheTableNamesEveryFieldOnceUnderItsOwnNames) {
  // A field listed twice would be written twice under one key and another field not at all.
  std::set<std::string_view> columns, json_keys, plist_keys;
  for (const auto& field : kDeviceIdentityFields) {
    for (const auto& other : kDeviceIdentityFields) {
      EXPECT_EQ(field.member == other.member, &field == &other) << field.column << " and " << other.column;
    }
    columns.insert(field.column);
    json_keys.insert(field.json_key);
    plist_keys.insert(field.info_plist_key);
  }
  EXPECT_EQ(columns.size(), kDeviceIdentityFields.size());
  EXPECT_EQ(json_keys.size(), kDeviceIdentityFields.size());
  EXPECT_EQ(plist_keys.size(), kDeviceIdentityFields.size());
  // ... and every member of the record is in it.
  EXPECT_EQ(sizeof(DeviceIdentity), kDeviceIdentityFields.size() * sizeof(std::optional<std::string>));
}
