// Orvex Desktop's process entry.

#include "app/startup/startup.h"

int main(int argc, char** argv)
{
    startup::run_application(startup::parse_options(argc, argv));
}
