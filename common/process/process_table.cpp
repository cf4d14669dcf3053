#include "process_table.h"

ProcessTable processTable;
