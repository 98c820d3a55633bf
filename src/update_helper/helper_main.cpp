/*
 * Passes the arguments after the program name to run_helper and exits with its status.
 */
#include "update_helper/helper_commands.h"

int main(int argc, char** argv)
{
    return update_helper::run_helper(file_io::default_fs(), std::vector<std::string>(argv + 1, argv + argc));
}
