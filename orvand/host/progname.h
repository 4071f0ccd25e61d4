// The program's name as the err family prints it.
#ifndef ORVAND_HOST_PROGNAME_H
#define ORVAND_HOST_PROGNAME_H

// The last component of the name the program was started by: the text the
// err and warn family put in front of every message. It stays valid for
// the whole run (setproctitle_init keeps a copy of it).
const char *getprogname(void);

#endif
