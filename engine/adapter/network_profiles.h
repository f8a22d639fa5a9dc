// The tunnel's network profiles get the name "Norvane Network": Windows
// names a new network after the adapter that brought it ("Norvane",
// "Norvane 2"), which the user would see in the network list.
#pragma once

namespace norvane {

// Renames through the network list manager, on the calling thread's COM
// apartment.
void RenameProfilesViaNetworkList();
// Renames the "ProfileName" values under the registry's profiles key.
void RenameProfilesViaRegistry();

}  // namespace norvane
