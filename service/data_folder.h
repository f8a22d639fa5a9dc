// The product data folder "C:\ProgramData\Norvane" and its "logs" folder as
// the service's own: under C:\ProgramData any user may create folders and
// files and owns what it creates, and the service reads its backup files
// there and rotates its log there as SYSTEM.
#pragma once

namespace norvane {

// Creates each folder, or takes it back when it exists: owner
// Administrators, a protected access list giving SYSTEM and Administrators
// full control and Users read and execute. A folder another account owned
// is logged. Failures are logged; the start goes on.
void SecureProductDataFolders();

}  // namespace norvane
