/* export_decoy.c: a library for the export check to refuse: built once with
 * Run unversioned, once with a second export beside Run@@PBXLINK_0. */
int Run(void* context);
int Extra(void);

int Run(void* context) { return context == 0 ? 0 : 1; }
int Extra(void) { return 1; }
