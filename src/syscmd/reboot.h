// Restarting or powering off the handset from the console.
#pragma once

int cmd_reboot(int argc, char** argv);
