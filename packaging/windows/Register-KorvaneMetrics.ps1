<#
.SYNOPSIS
Registers a scheduled task that writes Korvane's GPU process metrics for
windows_exporter's textfile collector every 15 seconds.

.DESCRIPTION
The task runs
    korvane-metrics.exe --textfile "<textfile_inputs>\korvane.prom"
as SYSTEM at 0, 15, 30 and 45 seconds past every minute. Task Scheduler
repeats a trigger at most once a minute, so the task has four time triggers a
quarter of a minute apart, each repeating every minute with no end. Each run
is a short program of its own; a run still going when the next is due makes
that one skip (IgnoreNew), and a run is stopped after a minute.

korvane-metrics writes the file itself (UTF-8 without BOM, "\n" line ends,
replaced whole, so windows_exporter never reads half a file); nothing in this
script writes it.

Run it from an elevated PowerShell, from the folder the zip was unpacked to.
The program runs as SYSTEM, so it must live in a folder that only
administrators can change, such as C:\Program Files\Korvane: the script
refuses a program or folder that ordinary users can write to.

.PARAMETER Program
korvane-metrics.exe to run; by default the one beside this script.

.PARAMETER TextfileDirectory
windows_exporter's textfile folder. By default the folder given to the
windows_exporter service with --collector.textfile.directories (its first
entry), else textfile_inputs beside the service's program, else
C:\Program Files\windows_exporter\textfile_inputs.

.PARAMETER TaskName
The scheduled task's name, "Korvane Metrics" by default.

.PARAMETER Unregister
Removes the task and the korvane.prom it wrote, instead of registering it.

.EXAMPLE
PS> .\Register-KorvaneMetrics.ps1

.EXAMPLE
PS> .\Register-KorvaneMetrics.ps1 -TextfileDirectory 'D:\windows_exporter\textfile_inputs'

.EXAMPLE
PS> .\Register-KorvaneMetrics.ps1 -Unregister
#>
[CmdletBinding()]
param(
    [string] $Program = (Join-Path $PSScriptRoot 'korvane-metrics.exe'),
    [string] $TextfileDirectory,
    [string] $TaskName = 'Korvane Metrics',
    [switch] $Unregister
)

Set-StrictMode -Version 3
$ErrorActionPreference = 'Stop'

# The textfile folder windows_exporter reads, from its service's command line.
function Get-ExporterTextfileDirectory {
    $service = Get-CimInstance -ClassName Win32_Service -Filter "Name='windows_exporter'"
    if ($service -and $service.PathName) {
        $line = $service.PathName
        if ($line -match '--collector\.textfile\.director(?:y|ies)[= ](?:"([^"]+)"|(\S+))') {
            $list = if ($Matches[1]) { $Matches[1] } else { $Matches[2] }
            return ($list -split ',')[0]
        }
        $exe = if ($line -match '^"([^"]+)"') { $Matches[1] } elseif ($line -match '^(.+?\.exe)') { $Matches[1] } else { $null }
        if ($exe) {
            return Join-Path (Split-Path -Parent $exe) 'textfile_inputs'
        }
    }
    Join-Path $env:ProgramFiles 'windows_exporter\textfile_inputs'
}

# Whether Everyone, Authenticated Users, Users or Interactive may change Path
# (write, append, delete, change permissions or take ownership).
function Test-WritableByUsers([string] $Path) {
    $broad = @('S-1-1-0', 'S-1-5-11', 'S-1-5-32-545', 'S-1-5-4')
    # WriteData, AppendData, DeleteSubdirectoriesAndFiles, Delete,
    # ChangePermissions, TakeOwnership, GENERIC_ALL, GENERIC_WRITE.
    $write = 0x500D0046
    foreach ($rule in (Get-Acl -LiteralPath $Path).Access) {
        if ($rule.AccessControlType -ne 'Allow' -or
            ($rule.PropagationFlags -band [Security.AccessControl.PropagationFlags]::InheritOnly)) {
            continue
        }
        try {
            $sid = $rule.IdentityReference.Translate([Security.Principal.SecurityIdentifier]).Value
        } catch {
            continue
        }
        if ($broad -contains $sid -and ([int]$rule.FileSystemRights -band $write)) {
            return $true
        }
    }
    $false
}

$principal = [Security.Principal.WindowsPrincipal][Security.Principal.WindowsIdentity]::GetCurrent()
if (-not $principal.IsInRole([Security.Principal.WindowsBuiltInRole]::Administrator)) {
    throw 'Run this script from an elevated PowerShell (as administrator).'
}

if (-not $TextfileDirectory) {
    $TextfileDirectory = Get-ExporterTextfileDirectory
}
$textfile = Join-Path $TextfileDirectory 'korvane.prom'

if ($Unregister) {
    if (Get-ScheduledTask -TaskName $TaskName -ErrorAction SilentlyContinue) {
        Unregister-ScheduledTask -TaskName $TaskName -Confirm:$false
        Write-Host "Removed the task '$TaskName'."
    }
    if (Test-Path -LiteralPath $textfile -PathType Leaf) {
        Remove-Item -LiteralPath $textfile
        Write-Host "Removed $textfile."
    }
    return
}

if (-not (Test-Path -LiteralPath $Program -PathType Leaf)) {
    throw "No program at '$Program' (use -Program)."
}
$Program = (Resolve-Path -LiteralPath $Program).ProviderPath
$folder = Split-Path -Parent $Program
foreach ($path in @($Program, $folder)) {
    if (Test-WritableByUsers $path) {
        throw "'$path' can be changed by ordinary users, and the task runs as SYSTEM: " +
            'move Korvane to a folder only administrators can change, such as C:\Program Files\Korvane.'
    }
}
if (-not (Test-Path -LiteralPath $TextfileDirectory -PathType Container)) {
    throw "No folder '$TextfileDirectory': is windows_exporter installed? (use -TextfileDirectory)"
}
$TextfileDirectory = (Resolve-Path -LiteralPath $TextfileDirectory).ProviderPath
$textfile = Join-Path $TextfileDirectory 'korvane.prom'
# The argument is one double-quoted word: Windows paths hold no '"', and this
# one does not end in a backslash that would escape the closing quote.
if ($textfile.Contains('"') -or $Program.Contains('"')) {
    throw 'A path with a double quote cannot be passed on.'
}

$escape = { param([string] $text) [Security.SecurityElement]::Escape($text) }
$midnight = (Get-Date).Date
$triggers = foreach ($second in 0, 15, 30, 45) {
    $start = $midnight.AddSeconds($second).ToString('yyyy-MM-ddTHH:mm:ss')
    @"
    <TimeTrigger>
      <Repetition>
        <Interval>PT1M</Interval>
        <StopAtDurationEnd>false</StopAtDurationEnd>
      </Repetition>
      <StartBoundary>$start</StartBoundary>
      <Enabled>true</Enabled>
    </TimeTrigger>
"@
}
$xml = @"
<?xml version="1.0" encoding="UTF-16"?>
<Task version="1.2" xmlns="http://schemas.microsoft.com/windows/2004/02/mit/task">
  <RegistrationInfo>
    <Description>Writes Korvane's GPU process metrics to $(& $escape $textfile) every 15 seconds for windows_exporter.</Description>
  </RegistrationInfo>
  <Triggers>
$($triggers -join "`n")
  </Triggers>
  <Principals>
    <Principal id="Author">
      <UserId>S-1-5-18</UserId>
      <RunLevel>HighestAvailable</RunLevel>
    </Principal>
  </Principals>
  <Settings>
    <MultipleInstancesPolicy>IgnoreNew</MultipleInstancesPolicy>
    <DisallowStartIfOnBatteries>false</DisallowStartIfOnBatteries>
    <StopIfGoingOnBatteries>false</StopIfGoingOnBatteries>
    <IdleSettings>
      <StopOnIdleEnd>false</StopOnIdleEnd>
      <RestartOnIdle>false</RestartOnIdle>
    </IdleSettings>
    <ExecutionTimeLimit>PT1M</ExecutionTimeLimit>
    <AllowStartOnDemand>true</AllowStartOnDemand>
    <Enabled>true</Enabled>
  </Settings>
  <Actions Context="Author">
    <Exec>
      <Command>"$(& $escape $Program)"</Command>
      <Arguments>--textfile "$(& $escape $textfile)"</Arguments>
      <WorkingDirectory>$(& $escape $folder)</WorkingDirectory>
    </Exec>
  </Actions>
</Task>
"@

Register-ScheduledTask -TaskName $TaskName -Xml $xml -Force | Out-Null
Start-ScheduledTask -TaskName $TaskName
Write-Host "Registered the task '$TaskName': $Program --textfile `"$textfile`" every 15 seconds, as SYSTEM."
