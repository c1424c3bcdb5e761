// Registers what core serves itself: the file-system applications' types with the factory's table
// (core/AppTypeTable.h), and the browse operations core answers (core/BrowseOperations.h). Run
// once by the library's registration, as every subsystem's registration is.
#pragma once

namespace I2 {

void RegisterCore();

}  // namespace I2
