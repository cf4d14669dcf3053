# Static checks of Register-KorvaneMetrics.ps1 (SCRIPT), where no PowerShell
# runs it: ASCII only (Windows PowerShell reads a file without BOM in the
# ANSI code page); it registers a service with restart on failure and no
# scheduled task; and nothing in it formats a date or number with the
# user's culture (a culture's time separator once broke the task's start
# time): every ToString( takes 's', 'o' or the invariant culture, and there
# is no Get-Date -Format or -f with a format specifier. windows_exporter:
# its version read, textfile taken as off by default from v0.27.0, the
# enabled collectors read from --collectors.enabled and config.yaml's
# collectors: enabled:, textfile added to them (to "[defaults]" where none
# were named) and the exporter restarted; the textfile folder read from
# both flags' names and from config.yaml. The service's Event Log source
# registered with EventCreate.exe's messages and removed again.
cmake_minimum_required(VERSION 3.25)

file(READ ${SCRIPT} text HEX)
if(text MATCHES "^(..)*[89a-f].")
    message(FATAL_ERROR "${SCRIPT} holds a byte that is not ASCII")
endif()
file(STRINGS ${SCRIPT} lines)

set(failures)
# must(PATTERN WHY): adds to failures unless some line matches PATTERN.
function(must pattern why)
    foreach(line IN LISTS lines)
        if(line MATCHES "${pattern}")
            return()
        endif()
    endforeach()
    set(failures ${failures} "no ${why}" PARENT_SCOPE)
endfunction()

must("New-Service .*-BinaryPathName" "New-Service with a BinaryPathName")
must("-StartupType Automatic" "automatic start")
must("sc\\.exe failure \\$ServiceName reset= 86400 actions= restart/5000/restart/5000/restart/5000"
    "restart on failure")
must("sc\\.exe failureflag \\$ServiceName 1" "failure flag")
must("'--textfile\\.interval', '15s'" "--textfile.interval 15s")
must("Unregister-ScheduledTask" "removal of the earlier versions' task")
must("-LocalPort \\$list -Program \\$Program" "firewall rule for the program only")
must("Remove-NetFirewallRule" "removal of the firewall rule")
must("Test-WritableByUsers \\$path" "refusal of a user-writable program or folder")
must("& \\$Exe --version" "windows_exporter's version read")
must("textfileOffFrom = \\[version\\]'0\\.27\\.0'" "textfile off by default from v0.27.0")
must("Get-FlagValue \\$setup\\.Line 'collectors\\.enabled'" "collectors read from the command line")
must("Get-YamlValue \\$setup\\.Text 'collectors' 'enabled'" "collectors read from config.yaml")
must("Get-FlagValue \\$line 'config\\.file'" "config.yaml found from the command line")
must("'\\[defaults\\],textfile'" "textfile added to the default collectors")
must("\"\\$enabled,textfile\"" "textfile added to the named collectors")
must("Set-FlagValue \\$setup\\.Line 'collectors\\.enabled' \\$list" "the command line changed")
must("Restart-Service -Name windows_exporter" "windows_exporter restarted")
must("'collector\\.textfile\\.directories', 'collector\\.textfile\\.directory'" "both textfile folder flags")
must("Get-YamlValue \\$setup\\.Text 'textfile' \\$key" "the textfile folder from config.yaml")
must("System32\\\\EventCreate\\.exe" "the Event Log source's messages")
must("Remove-Item -LiteralPath \\$eventLogKey" "removal of the Event Log source")

set(number 0)
foreach(line IN LISTS lines)
    math(EXPR number "${number} + 1")
    string(REGEX REPLACE "^[ \t]*#.*" "" code "${line}")
    if(code MATCHES "(^|[^n])Register-ScheduledTask")
        list(APPEND failures "line ${number} registers a scheduled task: ${line}")
    endif()
    string(REGEX MATCHALL "\\.ToString\\([^)]*\\)" calls "${code}")
    foreach(call IN LISTS calls)
        if(NOT call MATCHES "^\\.ToString\\(('s'|'o'|\\$invariant|\\[(System\\.)?Globalization\\.CultureInfo\\]::InvariantCulture)\\)$")
            list(APPEND failures "line ${number} formats with the user's culture: ${call}")
        endif()
    endforeach()
    if(code MATCHES "Get-Date[^|;]*-U?Format" OR code MATCHES "\\{[0-9]+:[^}]*\\}['\"]? *-f ")
        list(APPEND failures "line ${number} formats with the user's culture: ${line}")
    endif()
endforeach()

if(failures)
    list(JOIN failures "\n  " text)
    message(FATAL_ERROR "${SCRIPT}:\n  ${text}")
endif()
message(STATUS "${SCRIPT}: as expected")
