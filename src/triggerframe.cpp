#include "triggerframe.h"
