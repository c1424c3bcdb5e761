// The library's exported entry points live in core; this unit keeps the shared library
// non-empty until the factory lands.
namespace I2 {
extern "C" int IdxAppLibraryVersion() { return 1; }
}  // namespace I2
