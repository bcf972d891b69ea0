// What a backup's Info.plist says about the iPhone it was made from: one record, carried by every
// record that names the source device (a backup as found, an import as kept, an export's scope,
// its manifest) by deriving from it. kDeviceIdentityFields names each field once for the places
// that go through all of them: reading Info.plist, writing and reading the imports table, and
// manifest.json, report.json and the export job's scope record. A new field still needs its column
// in the library's schema, its member in the two command answers (whose members keep a declared
// order) and in the interface's DeviceIdentityRow, and its labelled row on the report pages.
//
// The owner's phone number is not among them: it is the owner's, inferred from the messages when
// Info.plist has none, corrected by the user after the import, and given by the request in reports.
#pragma once

#include <array>
#include <optional>
#include <string>
#include <string_view>

namespace corvane {

struct DeviceIdentity {
  std::optional<std::string> device_name;
  std::optional<std::string> serial_number;
  std::optional<std::string> device_guid;
  std::optional<std::string> imei;
  std::optional<std::string> imei_2;
  std::optional<std::string> meid;
  std::optional<std::string> product_name;
  std::optional<std::string> product_type;
  std::optional<std::string> ios_version;

  bool operator==(const DeviceIdentity&) const = default;
};

// How a field's empty text reads back from the library (every read of an import takes the device's
// columns through this one rule). The name and the iOS version keep what the backup said: a report
// tells a blank name apart from none. For the other fields an empty text carries nothing, and
// reads as no value.
enum class EmptyDeviceText { Kept, Absent };

struct DeviceIdentityField {
  std::optional<std::string> DeviceIdentity::*member;
  const char* info_plist_key;
  const char* info_plist_fallback_key;  // read when the first key holds no text; nullptr for none
  std::string_view column;              // of the library's imports table
  std::string_view json_key;            // in manifest.json, report.json, the job's record and command answers
  EmptyDeviceText empty_text;
};

// In the order of DeviceIdentity, which is the order the documents write them in.
inline constexpr std::array<DeviceIdentityField, 9> kDeviceIdentityFields{{
    {&DeviceIdentity::device_name, "Device Name", "Display Name", "device_name", "deviceName", EmptyDeviceText::Kept},
    {&DeviceIdentity::serial_number, "Serial Number", nullptr, "serial_number", "serialNumber",
     EmptyDeviceText::Absent},
    {&DeviceIdentity::device_guid, "GUID", nullptr, "device_guid", "deviceGuid", EmptyDeviceText::Absent},
    {&DeviceIdentity::imei, "IMEI", nullptr, "imei", "imei", EmptyDeviceText::Absent},
    {&DeviceIdentity::imei_2, "IMEI 2", nullptr, "imei_2", "imei2", EmptyDeviceText::Absent},
    {&DeviceIdentity::meid, "MEID", nullptr, "meid", "meid", EmptyDeviceText::Absent},
    {&DeviceIdentity::product_name, "Product Name", nullptr, "product_name", "productName", EmptyDeviceText::Absent},
    {&DeviceIdentity::product_type, "Product Type", nullptr, "product_type", "productType", EmptyDeviceText::Absent},
    {&DeviceIdentity::ios_version, "Product Version", "Build Version", "ios_version", "iosVersion",
     EmptyDeviceText::Kept},
}};

}  // namespace corvane
