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

Run it from an elevated PowerShell, from the folder the zip was unpacked to.
The program runs as LocalSystem, so it must live in a folder that only
administrators can change, such as C:\Program Files\Korvane: the script
refuses a program or folder that ordinary users can write to.

.PARAMETER Program
korvane-metrics.exe to run; by default the one beside this script.

.PARAMETER TextfileDirectory
windows_exporter's textfile folder. By default the folder given to the
windows_exporter service with --collector.textfile.directories (its first
entry), else textfile_inputs beside the service's program, else
C:\Program Files\windows_exporter\textfile_inputs.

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

Start-Service -Name $ServiceName
Write-Host "Registered and started the service '$ServiceName' (LocalSystem): $binaryPath"
