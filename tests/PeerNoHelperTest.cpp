// Run from a folder that holds "Gear\Corvane Link.dll" while the program's own
// folder has none: the helper library is looked for only beside the program.
#include "tests/PeerTestSupport.h"

using namespace peertest;

namespace {

TEST(PlantedHelperLibrary, InTheCurrentFolderIsNeverLoaded) {
    const char planted[] = "Gear\\Corvane Link.dll";
    ASSERT_NE(INVALID_FILE_ATTRIBUTES, GetFileAttributesA(planted)) << "the test plants it";
    auto song = hostsim::DefaultSong(nullptr);
    Instance vexor(*song, song->Find("Vexor"));
    auto first = vexor.NewController();
    auto second = vexor.NewController();
    EXPECT_EQ(nullptr, CPeerCtrl::HelperLibrary());
    EXPECT_EQ(nullptr, GetModuleHandleA("Corvane Link.dll"));

    // The plant is a working library: the normal search would have run it.
    HMODULE searched = LoadLibraryA(planted);
    ASSERT_NE(nullptr, searched);
    EXPECT_NE(nullptr, GetProcAddress(searched, "setPeerAssignment"));
    FreeLibrary(searched);
}

}  // namespace
