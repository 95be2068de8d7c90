// Keeps the support library non-empty until its helpers land.
namespace pn48test {
int SupportLibraryVersion() { return 1; }
}
