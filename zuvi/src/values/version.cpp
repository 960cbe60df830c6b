// ZUVI::Version: the library's version numbers and description text.
#include "zuvi/version.h"

#include <string>

namespace ZUVI {

namespace {

// The product's version numbers.
struct ProductVersion {
  // These numbers feed both the getters and the description text.
  static constexpr int major = 2;
  static constexpr int minor = 0;
  static constexpr int micro = 2;
  static constexpr int build = 8;
};

#if defined(__aarch64__)
// The architecture is chosen at compile time and named only in the description.
const char kArchitecture[] = "arm64";
#else
const char kArchitecture[] = "x64";
#endif

}  // namespace

IVersion::~IVersion() {}

Version::Version() {
  description = std::string("ZUVI ") + " " + std::to_string(ProductVersion::major) + "." +
                std::to_string(ProductVersion::minor) + "." +
                std::to_string(ProductVersion::micro) + "." +
                std::to_string(ProductVersion::build) + " linux" + " " + kArchitecture;
}

Version::~Version() {}

// The pointer stays valid as long as this Version lives.
const char* Version::getDescription() { return description.c_str(); }
bool Version::getFlag() { return false; }
int Version::getMajor() { return ProductVersion::major; }
int Version::getMinor() { return ProductVersion::minor; }
int Version::getMicro() { return ProductVersion::micro; }
// The extra number and the level are fixed values, not taken from ProductVersion.
int Version::getExtraNumber() { return 0; }
int Version::getLevel() { return 1; }
int Version::getBuild() { return ProductVersion::build; }

}  // namespace ZUVI
