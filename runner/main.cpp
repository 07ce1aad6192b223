// qvrunner: the engine, run on one game file ("data.win" beside the
// executable, or the file named with -game).
#include "runner/Main.h"

int main(int argc, char** argv) { return Runner_Main(argc, argv); }
