<?xml version="1.0" encoding="utf-8"?>
<!DOCTYPE TS>
<TS version="2.1" language="zh_CN">
<context>
    <name>Drevolt</name>
    <message>
        <source>Download all files and skip local files</source>
        <translation>下载全部文件并跳过本地文件</translation>
    </message>
    <message>
        <source>Download all files and overwrite local files</source>
        <translation>下载全部文件并覆盖本地文件</translation>
    </message>
    <message>
        <source>Download selected files and skip local files</source>
        <translation>下载选中文件并跳过本地文件</translation>
    </message>
    <message>
        <source>Download selected files and overwrite local files</source>
        <translation>下载选中文件并覆盖本地文件</translation>
    </message>
    <message>
        <source>Refresh List</source>
        <translation>刷新列表</translation>
    </message>
    <message>
        <source>Please enter the 6-digit password displayed on the remote device!</source>
        <translation>请输入远程设备上显示的6位密码！</translation>
    </message>
    <message>
        <source>Connection to remote device failed!</source>
        <translation>连接远程设备失败！</translation>
    </message>
    <message>
        <source>Select Local Download Directory</source>
        <translation>选择本地下载路径</translation>
    </message>
    <message>
        <source>Download pno Files</source>
        <translation>下载pno文件</translation>
    </message>
    <message>
        <source>Please select the local download directory first!</source>
        <translation>请先选择本地下载路径！</translation>
    </message>
    <message>
        <source>Remote pno file list is empty!</source>
        <translation>远程pno文件列表为空！</translation>
    </message>
    <message>
        <source>Local file write failed!</source>
        <translation>本地文件写入失败！</translation>
    </message>
    <message>
        <source>Nothing to download: no file of the remote list is selected.</source>
        <translation>没有可下载的文件：远程列表中没有选中的文件。</translation>
    </message>
    <message>
        <source>Nothing to download: the local folder holds every file already.</source>
        <translation>没有可下载的文件：本地文件夹中已有全部文件。</translation>
    </message>
</context>
<context>
    <name>DrevoltClass</name>
    <message>
        <source>pno文件下载工具</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>远程设备地址</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>IP地址</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>密码</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>刷新列表</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>本地下载路径</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>选择路径</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>下载方式</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>开始下载</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>取消下载</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>远程pno文件列表</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>本地pno文件列表</source>
        <translation type="unfinished"></translation>
    </message>
</context>
</TS>
