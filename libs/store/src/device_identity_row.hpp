// The source device's columns of the imports table, as every read of an import takes them: one
// list of columns with one reading rule, so the import list and an export's scope cannot differ.
#pragma once

#include <string>
#include <string_view>

#include "corvane/common/device_identity.hpp"
#include "row_reader.hpp"

namespace corvane::store::detail {

// The columns of the imports table under `alias`, in the order of kDeviceIdentityFields, each as
// its field reads: wrapped in NULLIF(..., '') where an empty text reads as absent.
std::string device_identity_columns_sql(std::string_view alias);

// The identity from those columns, the first at `first`.
DeviceIdentity read_device_identity(RowReader& row, int first);

}  // namespace corvane::store::detail
