/* Entry points of the two builds of syslog_probe.c. */
#ifndef TARVIK_SYSLOG_PROBE_H
#define TARVIK_SYSLOG_PROBE_H

#ifdef __cplusplus
extern "C" {
#endif

/* Log "probe <word> 1" through syslog(), and "probe <word> 2" through vsyslog(). */
void plain_probe_syslog(int priority, const char *word);
void plain_probe_vsyslog(int priority, const char *word);
void fortified_probe_syslog(int priority, const char *word);
void fortified_probe_vsyslog(int priority, const char *word);

#ifdef __cplusplus
}
#endif

#endif
