<?xml version="1.0" encoding="utf-8"?>
<!DOCTYPE TS>
<TS version="2.1" language="en_US">
<context>
    <name>Drevolt</name>
    <message>
        <source>Download all files and skip local files</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>Download all files and overwrite local files</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>Download selected files and skip local files</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>Download selected files and overwrite local files</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>Refresh List</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>Please enter the 6-digit password displayed on the remote device!</source>
        <translation>Please enter the 6-letter password displayed on the remote device!</translation>
    </message>
    <message>
        <source>Connection to remote device failed!</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>Select Local Download Directory</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>Download pno Files</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>Please select the local download directory first!</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>Remote pno file list is empty!</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>Local file write failed!</source>
        <translation type="unfinished"></translation>
    </message>
</context>
<context>
    <name>DrevoltClass</name>
    <message>
        <source>pno文件下载工具</source>
        <translation>pno File Downloader</translation>
    </message>
    <message>
        <source>远程设备地址</source>
        <translation>Remote Device Address</translation>
    </message>
    <message>
        <source>IP地址</source>
        <translation>IP Address</translation>
    </message>
    <message>
        <source>密码</source>
        <translation>Password</translation>
    </message>
    <message>
        <source>刷新列表</source>
        <translation>Refresh List</translation>
    </message>
    <message>
        <source>本地下载路径</source>
        <translation>Local Download Path</translation>
    </message>
    <message>
        <source>选择路径</source>
        <translation>Select Path</translation>
    </message>
    <message>
        <source>下载方式</source>
        <translation>Download Mode</translation>
    </message>
    <message>
        <source>开始下载</source>
        <translation>Start Download</translation>
    </message>
    <message>
        <source>取消下载</source>
        <translation>Cancel Download</translation>
    </message>
    <message>
        <source>远程pno文件列表</source>
        <translation>Remote pno Files</translation>
    </message>
    <message>
        <source>本地pno文件列表</source>
        <translation>Local pno Files</translation>
    </message>
</context>
</TS>
