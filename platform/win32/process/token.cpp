// Access of a token to registry keys.
#include "process/token.h"

namespace sim::win32::detail {

bool MayWriteMachineKey(const Token& token, const std::u16string& kernelPath) {
    (void)kernelPath;
    return token.administrator;
}

}  // namespace sim::win32::detail
