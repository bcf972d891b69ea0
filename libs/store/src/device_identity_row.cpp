/*
 * Builds the device columns of a SELECT and reads them back by position, both walking
 * kDeviceIdentityFields in its order so that column and member stay paired.
 */
#include "device_identity_row.hpp"

#include <fmt/format.h>

namespace corvane::store::detail {

std::string device_identity_columns_sql(std::string_view alias) {
  std::string columns;
  for (const DeviceIdentityField& field : kDeviceIdentityFields) {
    if (!columns.empty()) columns += ", ";
    columns += field.empty_text == EmptyDeviceText::Absent ? fmt::format("NULLIF({}.{}, '')", alias, field.column)
                                                           : fmt::format("{}.{}", alias, field.column);
  }
  return columns;
}

DeviceIdentity read_device_identity(RowReader& row, int first) {
  DeviceIdentity identity;
  int column = first;
  // With first at 5, the second field comes from column 6.
  for (const DeviceIdentityField& field : kDeviceIdentityFields) identity.*field.member = row.optional_text(column++);
  return identity;
}

}  // namespace corvane::store::detail
