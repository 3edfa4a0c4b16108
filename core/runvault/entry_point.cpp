// PyInit_runvault: the module korvane.core.runvault, made of its frame (module.cpp).
#include "core/runvault/functions.hpp"
#include "frame/module.hpp"

FRAME_MODULE(runvault,
             "Simulation results storage API.\n"
             "\n"
             "This module provides functions for storing, retrieving, and managing\n"
             "simulation results with full reproducibility metadata.\n",
             runvault::import_steps)
