#include "logger_main.h"
