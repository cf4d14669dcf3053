<#
.SYNOPSIS
Registers the Windows service that keeps Korvane's GPU process metrics up to
date for windows_exporter's textfile collector, and optionally serves them
over HTTP.

.DESCRIPTION
The service, run as LocalSystem and started automatically, runs
    "<Program>" --textfile "<textfile folder>\korvane.prom" --textfile.interval 15s
one long-running korvane-metrics that rewrites the file every 15 seconds
(UTF-8 without BOM, "\n" line ends, replaced whole, so windows_exporter
never reads half a file) and removes it when the service stops. With
-ListenAddress it also serves /metrics on that address
(--web.listen-address), for a Prometheus server that scrapes it directly;
-OpenFirewallPort opens the address's TCP port in Windows Firewall, for this
program only. Should the program end with an error, the service manager
restarts it after 5 seconds.

Registering replaces a service of the same name and removes the scheduled
task "Korvane Metrics" of earlier versions, which ran the program every 15
seconds.

windows_exporter's textfile collector is off by default from v0.27.0 on.
The script reads windows_exporter's version (its --version) and its
enabled collectors, from its service's command line (--collectors.enabled)
or else from its config.yaml (--config.file, collectors: enabled:); where
textfile is not among them it adds it, keeping the others ("[defaults]"
where none were named), in the same place it found them (the service's
command line, or the config file, of which a copy is kept as
config.yaml.korvane-backup), and restarts windows_exporter. -SkipExporter
leaves windows_exporter alone.

The service's messages go to the Application Event Log under the source
named like the service, which the script registers (with EventCreate.exe's
message texts, as windows_exporter's --log.file eventlog does), and
-Unregister removes.

Run it from an elevated PowerShell, from the folder the zip was unpacked to.
The program runs as LocalSystem, so it must live in a folder that only
administrators can change, such as C:\Program Files\Korvane: the script
refuses a program or folder that ordinary users can write to.

.PARAMETER Program
korvane-metrics.exe to run; by default the one beside this script.

.PARAMETER TextfileDirectory
windows_exporter's textfile folder. By default the folder given to the
windows_exporter service with --collector.textfile.directories (its first
entry; --collector.textfile.directory before v0.26), else the one its
config.yaml gives (collector: textfile: directories:), else textfile_inputs
beside the service's program, else
C:\Program Files\windows_exporter\textfile_inputs.

.PARAMETER SkipExporter
Neither checks nor changes windows_exporter's collectors.

.PARAMETER ListenAddress
Addresses to serve /metrics on as well, HOST:PORT, [V6]:PORT or :PORT, such
as ':10099'.

.PARAMETER OpenFirewallPort
Allows inbound TCP to the ports of -ListenAddress, for korvane-metrics.exe
only (a Windows Firewall rule that -Unregister removes).

.PARAMETER ServiceName
The service's name, "KorvaneMetrics" by default.

.PARAMETER Unregister
Stops and removes the service, its firewall rule, the scheduled task of
earlier versions and the korvane.prom left behind, instead of registering.

.EXAMPLE
PS> .\Register-KorvaneMetrics.ps1

.EXAMPLE
PS> .\Register-KorvaneMetrics.ps1 -TextfileDirectory 'D:\windows_exporter\textfile_inputs'

.EXAMPLE
PS> .\Register-KorvaneMetrics.ps1 -ListenAddress ':10099' -OpenFirewallPort

.EXAMPLE
PS> .\Register-KorvaneMetrics.ps1 -Unregister
#>
[CmdletBinding()]
param(
    [string] $Program = (Join-Path $PSScriptRoot 'korvane-metrics.exe'),
    [string] $TextfileDirectory,
    [string[]] $ListenAddress = @(),
    [switch] $OpenFirewallPort,
    [string] $ServiceName = 'KorvaneMetrics',
    [switch] $SkipExporter,
    [switch] $Unregister
)

Set-StrictMode -Version 3
$ErrorActionPreference = 'Stop'

# The scheduled task earlier versions registered.
$legacyTaskName = 'Korvane Metrics'
$firewallRuleName = "$ServiceName-TCP"
# Numbers are read and written with the invariant culture only: the user's
# culture (its digits, separators) must not reach a command line or a rule.
$invariant = [Globalization.CultureInfo]::InvariantCulture

# The version from which windows_exporter's textfile collector is off
# unless enabled.
$textfileOffFrom = [version]'0.27.0'
$eventLogKey = "HKLM:\SYSTEM\CurrentControlSet\Services\EventLog\Application\$ServiceName"

# The patterns (.NET) that read and change windows_exporter's command line
# and config.yaml; NAME, SECTION and KEY stand for escaped names.
# tests/package/check_windows_patterns.mjs runs them on windows_exporter's
# command lines and a config.yaml.
$flagValuePattern = '(?:^|\s)--NAME(?:=|\s+)(?:"([^"]*)"|(\S+))'
$flagSetPattern = '(?<=(?:^|\s)--NAME(?:=|\s+))(?:"[^"]*"|\S+)'
$yamlValuePattern = '(?ms)^\s*SECTION:\s*$(.*?)^\s*KEY:[ \t]*[''"]?([^''"\r\n]*?)[''"]?[ \t]*\r?$'
$yamlEnabledPattern = '(?ms)(^\s*collectors:\s*$.*?^\s*enabled:[ \t]*)[''"]?[^''"\r\n]*[''"]?'
$yamlSectionPattern = '(?m)^collectors:[ \t]*\r?$'

# windows_exporter's service, or $null.
function Get-ExporterService {
    Get-CimInstance -ClassName Win32_Service -Filter "Name='windows_exporter'"
}

# The program of a service's command line: the first word, quoted or not.
function Get-CommandProgram([string] $Line) {
    if ($Line -match '^"([^"]+)"') { return $Matches[1] }
    if ($Line -match '^(.+?\.exe)') { return $Matches[1] }
    $null
}

# The value of --Name on a command line (--name=value or --name value,
# double-quoted or not), or $null.
function Get-FlagValue([string] $Line, [string] $Name) {
    $m = [regex]::Match($Line, $flagValuePattern.Replace('NAME', [regex]::Escape($Name)))
    if (-not $m.Success) { return $null }
    if ($m.Groups[1].Success) { $m.Groups[1].Value } else { $m.Groups[2].Value }
}

# The command line with --Name's value set to Value (added at the end, quoted,
# where the flag is not there).
function Set-FlagValue([string] $Line, [string] $Name, [string] $Value) {
    $flag = [regex]$flagSetPattern.Replace('NAME', [regex]::Escape($Name))
    if ($flag.IsMatch($Line)) {
        return $flag.Replace($Line, '"' + $Value.Replace('$', '$$') + '"', 1)
    }
    "$Line --$Name `"$Value`""
}

# The value of a key of a config.yaml's section ("collectors" / "enabled",
# "textfile" / "directories"), quotes removed, or $null. windows_exporter's
# file is two or three levels of plain keys.
function Get-YamlValue([string] $Text, [string] $Section, [string] $Key) {
    $pattern = $yamlValuePattern.Replace('SECTION', [regex]::Escape($Section)).Replace('KEY', [regex]::Escape($Key))
    $m = [regex]::Match($Text, $pattern)
    if ($m.Success -and $m.Groups[1].Value -notmatch '(?m)^\S') { $m.Groups[2].Value } else { $null }
}

# windows_exporter's version from its --version, or $null.
function Get-ExporterVersion([string] $Exe) {
    if (-not $Exe -or -not (Test-Path -LiteralPath $Exe -PathType Leaf)) { return $null }
    # It may print to standard error, which must not stop the script.
    $ErrorActionPreference = 'Continue'
    $text = try { (& $Exe --version 2>&1 | ForEach-Object { "$_" }) -join "`n" } catch { '' }
    if ($text -match 'version v?([0-9]+\.[0-9]+\.[0-9]+)') { return [version]$Matches[1] }
    $file = (Get-Item -LiteralPath $Exe).VersionInfo.ProductVersion
    if ($file -match '^v?([0-9]+\.[0-9]+\.[0-9]+)') { return [version]$Matches[1] }
    $null
}

# Whether a list of collectors ("cpu,textfile", "[defaults]", or $null for
# none given) holds textfile for that version of windows_exporter.
function Test-TextfileEnabled([string] $Enabled, [version] $Version) {
    $oldDefaults = $Version -and $Version -lt $textfileOffFrom
    if ($null -eq $Enabled) { return [bool]$oldDefaults }
    $names = @($Enabled -split ',' | ForEach-Object { $_.Trim() })
    ($names -contains 'textfile') -or ($oldDefaults -and $names -contains '[defaults]')
}

# What windows_exporter is told: its command line, config file and text.
function Get-ExporterSetup {
    $service = Get-ExporterService
    if (-not $service -or -not $service.PathName) { return $null }
    $line = $service.PathName
    $config = Get-FlagValue $line 'config.file'
    $text = if ($config -and (Test-Path -LiteralPath $config -PathType Leaf)) {
        [IO.File]::ReadAllText($config)
    } else { $null }
    [pscustomobject]@{
        Line = $line
        Exe = Get-CommandProgram $line
        Config = $config
        Text = $text
    }
}

# The textfile folder windows_exporter reads: from its command line, else its
# config file, else beside its program.
function Get-ExporterTextfileDirectory {
    $setup = Get-ExporterSetup
    if ($setup) {
        foreach ($name in @('collector.textfile.directories', 'collector.textfile.directory')) {
            $list = Get-FlagValue $setup.Line $name
            if ($list) { return ($list -split ',')[0] }
        }
        if ($setup.Text) {
            foreach ($key in @('directories', 'directory')) {
                $list = Get-YamlValue $setup.Text 'textfile' $key
                if ($list) { return ($list -split ',')[0] }
            }
        }
        if ($setup.Exe) {
            return Join-Path (Split-Path -Parent $setup.Exe) 'textfile_inputs'
        }
    }
    Join-Path $env:ProgramFiles 'windows_exporter\textfile_inputs'
}

# Checks windows_exporter's version and enables its textfile collector where
# it is off: on its command line when --collectors.enabled is there (a flag
# wins over the file), else in its config file when it has one, else on its
# command line; then restarts it.
function Enable-ExporterTextfile {
    $setup = Get-ExporterSetup
    if (-not $setup) {
        Write-Warning 'No windows_exporter service: install windows_exporter with its textfile collector enabled.'
        return
    }
    $version = Get-ExporterVersion $setup.Exe
    $shown = if ($version) { "v$version" } else { 'of unknown version' }
    $fromLine = Get-FlagValue $setup.Line 'collectors.enabled'
    $fromFile = if ($setup.Text) { Get-YamlValue $setup.Text 'collectors' 'enabled' } else { $null }
    $enabled = if ($null -ne $fromLine) { $fromLine } else { $fromFile }
    if (Test-TextfileEnabled $enabled $version) {
        Write-Host "windows_exporter $shown reads textfiles already."
        return
    }
    $list = if ($enabled) { "$enabled,textfile" } else { '[defaults],textfile' }
    if ($null -eq $fromLine -and $setup.Text) {
        Copy-Item -LiteralPath $setup.Config -Destination "$($setup.Config).korvane-backup" -Force
        # The first match only: an instance's Replace takes a count.
        $text = if ($null -ne $fromFile) {
            ([regex]$yamlEnabledPattern).Replace($setup.Text,
                '${1}"' + $list.Replace('$', '$$') + '"', 1)
        } elseif ($setup.Text -match $yamlSectionPattern) {
            ([regex]$yamlSectionPattern).Replace($setup.Text,
                "collectors:`n  enabled: `"$($list.Replace('$', '$$'))`"", 1)
        } else {
            $setup.Text.TrimEnd() + "`ncollectors:`n  enabled: `"$list`"`n"
        }
        [IO.File]::WriteAllText($setup.Config, $text)
        Write-Host "Enabled the textfile collector of windows_exporter $shown in $($setup.Config): $list"
    } else {
        $line = Set-FlagValue $setup.Line 'collectors.enabled' $list
        Set-ItemProperty -Path 'HKLM:\SYSTEM\CurrentControlSet\Services\windows_exporter' -Name ImagePath -Value $line
        Write-Host "Enabled the textfile collector of windows_exporter $shown on its command line: $line"
    }
    Restart-Service -Name windows_exporter -Force
}

# The service's Event Log source, with EventCreate.exe's message texts (IDs
# 1 to 1000 show their text as it is).
function Register-KorvaneEventSource {
    if (-not (Test-Path -LiteralPath $eventLogKey)) {
        New-Item -Path $eventLogKey -Force | Out-Null
    }
    New-ItemProperty -LiteralPath $eventLogKey -Name EventMessageFile -PropertyType ExpandString `
        -Value '%SystemRoot%\System32\EventCreate.exe' -Force | Out-Null
    New-ItemProperty -LiteralPath $eventLogKey -Name TypesSupported -PropertyType DWord -Value 7 -Force | Out-Null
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

# The TCP port of a listen address (HOST:PORT, [V6]:PORT or :PORT), as the
# program accepts it; throws for anything else.
function Get-ListenPort([string] $Address) {
    if ($Address -notmatch '^(?:\[[0-9A-Fa-f:.%\w]+\]|[A-Za-z0-9.\-]*):([0-9]{1,5})$') {
        throw "'$Address' is not a listen address (HOST:PORT, [V6]:PORT or :PORT)."
    }
    $port = [int]::Parse($Matches[1], $invariant)
    if ($port -lt 1 -or $port -gt 65535) {
        throw "'$Address': the port must be 1 to 65535."
    }
    $port
}

# Stops and deletes the service Name, if there is one, and waits until the
# service manager has let it go.
function Remove-KorvaneService([string] $Name) {
    $service = Get-Service -Name $Name -ErrorAction SilentlyContinue
    if (-not $service) {
        return $false
    }
    if ($service.Status -ne 'Stopped') {
        Stop-Service -Name $Name -Force
        $service.WaitForStatus('Stopped', [TimeSpan]::FromSeconds(30))
    }
    & sc.exe delete $Name | Out-Null
    if ($LASTEXITCODE -ne 0) {
        throw "sc.exe delete $Name failed with exit code $LASTEXITCODE."
    }
    for ($i = 0; $i -lt 50 -and (Get-Service -Name $Name -ErrorAction SilentlyContinue); $i++) {
        Start-Sleep -Milliseconds 100
    }
    $true
}

# Removes the scheduled task of earlier versions, if it is there.
function Remove-LegacyTask {
    if (Get-ScheduledTask -TaskName $legacyTaskName -ErrorAction SilentlyContinue) {
        Unregister-ScheduledTask -TaskName $legacyTaskName -Confirm:$false
        Write-Host "Removed the scheduled task '$legacyTaskName' of an earlier version."
    }
}

function Remove-FirewallRule {
    $rule = Get-NetFirewallRule -Name $firewallRuleName -ErrorAction SilentlyContinue
    if ($rule) {
        $rule | Remove-NetFirewallRule
        Write-Host "Removed the firewall rule '$firewallRuleName'."
    }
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
    if (Remove-KorvaneService $ServiceName) {
        Write-Host "Removed the service '$ServiceName'."
    }
    Remove-FirewallRule
    Remove-LegacyTask
    if (Test-Path -LiteralPath $eventLogKey) {
        Remove-Item -LiteralPath $eventLogKey -Recurse
        Write-Host "Removed the Event Log source '$ServiceName'."
    }
    if (Test-Path -LiteralPath $textfile -PathType Leaf) {
        Remove-Item -LiteralPath $textfile
        Write-Host "Removed $textfile."
    }
    return
}

if ($OpenFirewallPort -and $ListenAddress.Count -eq 0) {
    throw '-OpenFirewallPort needs -ListenAddress.'
}
$ports = @($ListenAddress | ForEach-Object { Get-ListenPort $_ } | Sort-Object -Unique)

if (-not (Test-Path -LiteralPath $Program -PathType Leaf)) {
    throw "No program at '$Program' (use -Program)."
}
$Program = (Resolve-Path -LiteralPath $Program).ProviderPath
$folder = Split-Path -Parent $Program
foreach ($path in @($Program, $folder)) {
    if (Test-WritableByUsers $path) {
        throw "'$path' can be changed by ordinary users, and the service runs as LocalSystem: " +
            'move Korvane to a folder only administrators can change, such as C:\Program Files\Korvane.'
    }
}
if (-not (Test-Path -LiteralPath $TextfileDirectory -PathType Container)) {
    throw "No folder '$TextfileDirectory': is windows_exporter installed? (use -TextfileDirectory)"
}
$TextfileDirectory = (Resolve-Path -LiteralPath $TextfileDirectory).ProviderPath
$textfile = Join-Path $TextfileDirectory 'korvane.prom'
# Each path is one double-quoted word: Windows paths hold no '"', and
# neither ends in a backslash that would escape the closing quote.
if ($textfile.Contains('"') -or $Program.Contains('"')) {
    throw 'A path with a double quote cannot be passed on.'
}

$arguments = @('--textfile', "`"$textfile`"", '--textfile.interval', '15s')
foreach ($address in $ListenAddress) {
    $arguments += @('--web.listen-address', $address)
}
$binaryPath = "`"$Program`" " + ($arguments -join ' ')

Remove-LegacyTask
if (Remove-KorvaneService $ServiceName) {
    Write-Host "Replacing the service '$ServiceName'."
}
New-Service -Name $ServiceName -BinaryPathName $binaryPath -DisplayName 'Korvane Metrics' `
    -Description "Keeps Korvane's GPU process metrics in $textfile for windows_exporter." `
    -StartupType Automatic | Out-Null
# Restart 5 seconds after a failure, the count of failures reset after a
# day; failureflag 1 counts a stop with an error exit code as a failure too.
& sc.exe failure $ServiceName reset= 86400 actions= restart/5000/restart/5000/restart/5000 | Out-Null
if ($LASTEXITCODE -ne 0) {
    throw "sc.exe failure $ServiceName failed with exit code $LASTEXITCODE."
}
& sc.exe failureflag $ServiceName 1 | Out-Null
if ($LASTEXITCODE -ne 0) {
    throw "sc.exe failureflag $ServiceName failed with exit code $LASTEXITCODE."
}

Remove-FirewallRule
if ($OpenFirewallPort) {
    $list = @($ports | ForEach-Object { $_.ToString($invariant) })
    New-NetFirewallRule -Name $firewallRuleName -DisplayName "Korvane Metrics (TCP $($list -join ', '))" `
        -Direction Inbound -Protocol TCP -LocalPort $list -Program $Program -Action Allow | Out-Null
    Write-Host "Opened TCP $($list -join ', ') to $Program in Windows Firewall."
}

Register-KorvaneEventSource
if (-not $SkipExporter) {
    Enable-ExporterTextfile
}

Start-Service -Name $ServiceName
Write-Host "Registered and started the service '$ServiceName' (LocalSystem): $binaryPath"
